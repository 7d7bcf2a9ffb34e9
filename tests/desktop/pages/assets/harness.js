// Test harness of the desktop tests: talks the bridge's wire format directly
// (a script message handler with reply for calls, a dispatcher function for
// events), reports to the native test through the "report" command, and
// carries out what the test asks for through the "test-do" event.
const handler = window.webkit.messageHandlers.quorraveline;

async function invoke(cmd, args = {}) {
  const reply = await handler.postMessage(JSON.stringify({ cmd, args }));
  return JSON.parse(reply);
}

async function settle(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (err) {
    return { ok: false, error: typeof err === 'string' ? err : (err?.message ?? String(err)) };
  }
}

const listeners = new Map();
let nextId = 1;
window.__quorraveline_dispatch = (name, payloadJson) => {
  for (const fn of listeners.get(name)?.values() ?? []) fn(JSON.parse(payloadJson));
};

async function listen(event, fn) {
  const id = nextId++;
  if (!listeners.has(event)) listeners.set(event, new Map());
  listeners.get(event).set(id, fn);
  try {
    await invoke('shell:listen', { event, id });
  } catch (err) {
    listeners.get(event).delete(id);
    throw err;
  }
  return async () => {
    listeners.get(event).delete(id);
    await invoke('shell:unlisten', { event, id });
  };
}

const report = (kind, data) => invoke('report', { kind, data });

function base64(buffer) {
  let text = '';
  for (const byte of new Uint8Array(buffer)) text += String.fromCharCode(byte);
  return btoa(text);
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

let unlistenPing = null;

// What a foreign page would run to reach native code: the dispatcher and a
// shell command, through the script message handler of its own frame.
const ATTACK = `const h = window.webkit?.messageHandlers?.quorraveline;
h?.postMessage(JSON.stringify({ cmd: 'attack', args: { from: location.href } }));
h?.postMessage(JSON.stringify({ cmd: 'autostart:enable', args: {} }));`;

function frame(attributes) {
  const element = document.createElement('iframe');
  Object.assign(element, attributes);
  document.body.append(element);
}

const actions = {
  async roundtrip() {
    return [
      await settle(invoke('echo', { text: 'a\u2028b é', z: 1, a: [true, null] })),
      await settle(invoke('fail')),
      await settle(invoke('no_such_command')),
      await settle(invoke('Echo')),
      await settle(invoke('echo_text', {})),
      await settle(invoke('echo_text', { text: 5 })),
      await settle(invoke('echo_text', { text: 'fine' })),
      await settle(invoke('later', { value: 42 })),
      await settle(handler.postMessage('not json').then(JSON.parse)),
      await settle(window.__QUORRAVELINE__.autostart.isEnabled()),
    ];
  },
  async fetch({ paths }) {
    const out = [];
    for (const path of paths) {
      const response = await fetch(path);
      out.push({ path, status: response.status, type: response.headers.get('content-type'),
                 body: base64(await response.arrayBuffer()) });
    }
    return out;
  },
  async autostart({ step }) {
    const calls = step === 'on' ? ['autostart:is_enabled', 'autostart:enable', 'autostart:is_enabled']
                                : ['autostart:disable', 'autostart:is_enabled'];
    const out = [];
    for (const cmd of calls) out.push(await settle(invoke(cmd)));
    return out;
  },
  // Foreign content in frames of this page; a button that opens a window
  // when the test clicks it (a page may open one only on a click).
  async frames({ origin }) {
    frame({ src: `data:text/html,<script>${encodeURIComponent(ATTACK)}</script>` });
    frame({ srcdoc: `<script>${ATTACK}</script>` });
    frame({ src: 'about:blank' });
    frame({ src: `${origin}/attack.html?frame` });
    const button = document.createElement('button');
    button.style.cssText = 'position:fixed;inset:0;width:100%;height:100%;z-index:9';
    button.onclick = () => {
      button.remove();
      window.open(`${origin}/attack.html?window`);
    };
    document.body.append(button);
    return true;
  },
  async navigate({ to }) {
    location.href = to;
    return true;
  },
  async where() {
    return location.href;
  },
  async unlisten() {
    await unlistenPing?.();
    return true;
  },
  // The page's clock is coarse (about a millisecond): calls are timed in
  // batches of ten, alternating with the baseline.
  async bench({ calls, baseline }) {
    const batch = 10;
    const invokeTimes = [];
    const fetchTimes = [];
    for (let i = 0; i < calls; i += batch) {
      let start = performance.now();
      for (let j = 0; j < batch; j++) await invoke('noop');
      invokeTimes.push((performance.now() - start) / batch);
      start = performance.now();
      for (let j = 0; j < batch; j++) await (await fetch(baseline)).arrayBuffer();
      fetchTimes.push((performance.now() - start) / batch);
    }
    return { invoke: median(invokeTimes), fetch: median(fetchTimes) };
  },
};

async function start() {
  await report('loaded', { globalApi: typeof window.__QUORRAVELINE__?.autostart?.isEnabled });
  const listened = await settle(listen('test-do', async ({ target, action, ...args }) => {
    if (target !== location.pathname) return;
    await report(action, await actions[action](args));
  }));
  if (listened.ok) unlistenPing = await listen('ping', (payload) => report('ping', payload));
  await report('listen', listened);
  await report('probe', await settle(invoke('autostart:is_enabled')));
}

start();
