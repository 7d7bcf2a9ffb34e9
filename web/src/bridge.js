// The page bridge: the one way the pages talk to the native shell.
//
// Pages use two operations:
//   invoke(command, args)  -> Promise of the reply; rejects with the error text (a string)
//   listen(event, handler) -> Promise of an unlisten function; handler(payload) runs for
//                             every event of that name
//
// ── Transport (the native shell implements the other end exactly like this) ──
//
// CALLS. Every call, the application's own commands and the shell's commands alike, is
// one message to the WebKit script message handler named "quorraveline", registered
// *with reply* (webkit_user_content_manager_register_script_message_handler_with_reply):
//
//     window.webkit.messageHandlers.quorraveline.postMessage(text)
//
//   text    a string: the JSON text of {"cmd": <command name>, "args": <object>}.
//           "args" is always a JSON object; {} for a command without arguments.
//   reply   the promise returned by postMessage
//             - resolves with a string holding the JSON text of the reply
//               ("null" for a command that replies nothing), or
//             - rejects (webkit_script_message_reply_return_error_message) with the
//               rejection text.
//           invoke() resolves with the parsed reply, or rejects with the text as a plain
//           string (taken from the rejection's `message` when it is an Error).
//
// Shell commands. The native side checks these against the calling window's label
// (allowed for "main" and "floating", refused for "help"); the thirteen application
// commands pass for every page.
//     "shell:listen"         {"event": <name>, "id": <number>}  -> null
//     "shell:unlisten"       {"event": <name>, "id": <number>}  -> null
//     "autostart:is_enabled" {}                                 -> true | false
//     "autostart:enable"     {}                                 -> null
//     "autostart:disable"    {}                                 -> null
//   "id" is chosen by the page, unique within the page load; the pair (event, id) names
//   one listener. The native side may deliver an event only to pages that listen to it,
//   or to every page: either way the page runs only its own listeners. An event sent
//   while no page listened to it may be delivered while the native side handles the first
//   "shell:listen" of its name, before that call's reply.
//
// EVENTS. The native side delivers one event by evaluating this script in the page
// (webkit_web_view_evaluate_javascript):
//
//     window.__quorraveline_dispatch?.(<name>, <payload>)
//
//   <name>     the event name as a JSON string literal, e.g. "audio-level"
//   <payload>  the payload's JSON text, itself written as a JSON string literal, e.g.
//              "{\"level\":0.5}"; "null" for an event without payload.
//   Both literals must have U+2028 and U+2029 escaped as \u2028 and \u2029. The call
//   returns nothing; an event that the page does not listen to is ignored. The optional
//   call (?.) makes an event that arrives before this module has run a no-op.

export const HANDLER = 'quorraveline';
export const DISPATCH = '__quorraveline_dispatch';

export const SHELL = Object.freeze({
  listen: 'shell:listen',
  unlisten: 'shell:unlisten',
  autostartIsEnabled: 'autostart:is_enabled',
  autostartEnable: 'autostart:enable',
  autostartDisable: 'autostart:disable',
});

function rejectionText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

export async function invoke(cmd, args = {}) {
  const handler = window.webkit?.messageHandlers?.[HANDLER];
  if (!handler) throw 'The native bridge is not available.';
  let reply;
  try {
    reply = await handler.postMessage(JSON.stringify({ cmd, args }));
  } catch (err) {
    throw rejectionText(err);
  }
  if (typeof reply !== 'string') throw `Malformed reply to ${cmd}`;
  try {
    return JSON.parse(reply);
  } catch {
    throw `Malformed reply to ${cmd}`;
  }
}

// event name -> Map(listener id -> handler)
const listeners = new Map();
let nextListenerId = 1;

function dispatch(name, payloadJson) {
  const handlers = listeners.get(name);
  if (!handlers || handlers.size === 0) return;
  let payload;
  try {
    payload = JSON.parse(payloadJson);
  } catch (err) {
    console.error(`bridge: malformed payload of ${name}`, err);
    return;
  }
  for (const handler of [...handlers.values()]) {
    try {
      handler(payload);
    } catch (err) {
      console.error(`bridge: a handler of ${name} failed`, err);
    }
  }
}

Object.defineProperty(window, DISPATCH, { value: dispatch, configurable: true });

function removeListener(event, id) {
  const handlers = listeners.get(event);
  if (!handlers) return false;
  const removed = handlers.delete(id);
  if (handlers.size === 0) listeners.delete(event);
  return removed;
}

export async function listen(event, handler) {
  const id = nextListenerId++;
  // Registered before the native side is asked, so an event delivered between the
  // native registration and the arrival of its reply is not lost.
  if (!listeners.has(event)) listeners.set(event, new Map());
  listeners.get(event).set(id, handler);
  try {
    await invoke(SHELL.listen, { event, id });
  } catch (err) {
    removeListener(event, id);
    throw err;
  }
  return async function unlisten() {
    if (removeListener(event, id)) await invoke(SHELL.unlisten, { event, id });
  };
}
