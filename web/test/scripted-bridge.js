// A scripted stand-in for the native end of the page bridge, for Vitest and for the
// browser tests. It installs window.webkit.messageHandlers.quorraveline the way the
// native shell does and answers calls from a table of rules.
//
// The function is self-contained (no outer references) so the browser tests can
// serialise it into an init script that runs before the page's own scripts.
//
// Rules, per command name:
//   { value: v }       resolve with v
//   { error: "text" }  reject with the text, as WebKit does (an Error with that message)
//   { pending: true }  leave the call open until the test calls answer() or fail()
//   [rule, rule, ...]  one rule per call, in order; the last one repeats
// Commands without a rule stay pending, except "shell:*" ones, which resolve with null.
export function installScriptedBridge(win, initialRules) {
  const rules = { ...(initialRules || {}) };
  const calls = [];
  const seen = {};

  function ruleFor(cmd) {
    let rule = rules[cmd];
    if (Array.isArray(rule)) {
      const n = seen[cmd] || 0;
      seen[cmd] = n + 1;
      rule = rule[Math.min(n, rule.length - 1)];
    }
    if (rule === undefined && cmd.startsWith('shell:')) return { value: null };
    return rule || { pending: true };
  }

  function settle(call, ok, value) {
    call.settled = true;
    if (ok) call.resolveRaw(JSON.stringify(value === undefined ? null : value));
    else call.rejectRaw(new Error(value));
  }

  function oldestOpen(cmd) {
    const call = calls.find((c) => c.cmd === cmd && !c.settled);
    if (!call) throw new Error(`no open call of ${cmd}`);
    return call;
  }

  const scripted = {
    calls,
    // The command names called so far, leaving out the "shell:listen" registrations.
    commands: () => calls.filter((c) => c.cmd !== 'shell:listen').map((c) => c.cmd),
    listened: () => calls.filter((c) => c.cmd === 'shell:listen').map((c) => c.args.event),
    setRule(cmd, rule) {
      rules[cmd] = rule;
      seen[cmd] = 0;
    },
    answer: (cmd, value) => settle(oldestOpen(cmd), true, value),
    fail: (cmd, text) => settle(oldestOpen(cmd), false, text),
    // Delivers an event the way the native side does.
    emit(name, payload) {
      const dispatch = win.__quorraveline_dispatch;
      if (dispatch) dispatch(name, JSON.stringify(payload === undefined ? null : payload));
    },
  };

  win.webkit = {
    messageHandlers: {
      quorraveline: {
        postMessage(text) {
          const { cmd, args } = JSON.parse(text);
          return new Promise((resolve, reject) => {
            const call = { cmd, args, settled: false, resolveRaw: resolve, rejectRaw: reject };
            calls.push(call);
            const rule = ruleFor(cmd);
            if ('value' in rule) settle(call, true, rule.value);
            else if ('error' in rule) settle(call, false, rule.error);
          });
        },
      },
    },
  };
  win.__scripted = scripted;
  return scripted;
}
