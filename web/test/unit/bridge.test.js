import { describe, it, expect, beforeEach, vi } from 'vitest';

let bridge;
let sent;
let answer;

// The native end as WebKit presents it: postMessage(text) returns a promise that the
// test settles through `answer`.
beforeEach(async () => {
  sent = [];
  answer = (_cmd) => Promise.resolve('null');
  window.webkit = {
    messageHandlers: {
      quorraveline: {
        postMessage: (text) => {
          sent.push(text);
          return answer(JSON.parse(text).cmd);
        },
      },
    },
  };
  vi.resetModules();
  bridge = await import('../../src/bridge.js');
});

describe('invoke', () => {
  it('sends {"cmd","args"} as JSON text and parses the JSON reply', async () => {
    answer = () => Promise.resolve('{"hold":["control","option"],"toggle":null}');
    await expect(bridge.invoke('get_hotkeys')).resolves.toEqual({ hold: ['control', 'option'], toggle: null });
    answer = () => Promise.resolve('"es"');
    await expect(bridge.invoke('select_language', { code: 'es' })).resolves.toBe('es');
    expect(sent).toEqual(['{"cmd":"get_hotkeys","args":{}}', '{"cmd":"select_language","args":{"code":"es"}}']);
  });

  it.each([
    ['an Error, as WebKit rejects', new Error('Unknown model'), 'Unknown model'],
    ['a plain string', 'Download failed: timeout', 'Download failed: timeout'],
  ])('rejects with the text when the native side rejects with %s', async (_name, rejection, text) => {
    answer = () => Promise.reject(rejection);
    await expect(bridge.invoke('select_model', { id: 'x' })).rejects.toBe(text);
  });

  it.each([
    ['not a string', 42],
    ['not JSON', '{oops'],
  ])('rejects a reply that is %s', async (_name, reply) => {
    answer = () => Promise.resolve(reply);
    await expect(bridge.invoke('get_status')).rejects.toBe('Malformed reply to get_status');
  });

  it('rejects when there is no native handler', async () => {
    delete window.webkit;
    await expect(bridge.invoke('get_status')).rejects.toBe('The native bridge is not available.');
  });
});

describe('listen', () => {
  const dispatch = (name, payload) => window.__quorraveline_dispatch(name, JSON.stringify(payload));

  it('registers through the handler and delivers parsed payloads to every listener of the name', async () => {
    const a = [];
    const b = [];
    await bridge.listen('audio-level', (p) => a.push(p));
    await bridge.listen('audio-level', (p) => b.push(p));
    await bridge.listen('overlay-state', () => a.push('wrong'));
    expect(sent.map((t) => JSON.parse(t))).toEqual([
      { cmd: 'shell:listen', args: { event: 'audio-level', id: 1 } },
      { cmd: 'shell:listen', args: { event: 'audio-level', id: 2 } },
      { cmd: 'shell:listen', args: { event: 'overlay-state', id: 3 } },
    ]);
    dispatch('audio-level', { level: 0.25 });
    dispatch('no-listener', 'ignored');
    expect(a).toEqual([{ level: 0.25 }]);
    expect(b).toEqual([{ level: 0.25 }]);
  });

  it('unlisten stops delivery and tells the native side once', async () => {
    const got = [];
    const unlisten = await bridge.listen('transcription', (t) => got.push(t));
    await unlisten();
    await unlisten();
    dispatch('transcription', 'hello');
    expect(got).toEqual([]);
    expect(sent.map((t) => JSON.parse(t).cmd)).toEqual(['shell:listen', 'shell:unlisten']);
    expect(JSON.parse(sent[1]).args).toEqual({ event: 'transcription', id: 1 });
  });

  it('delivers an event that arrives before the native side has answered the listen', async () => {
    let accept;
    answer = () => new Promise((resolve) => { accept = resolve; });
    const got = [];
    const pending = bridge.listen('info', (t) => got.push(t));
    dispatch('info', 'early');
    accept('null');
    await pending;
    expect(got).toEqual(['early']);
  });

  it('a refused listen rejects with the text and delivers nothing', async () => {
    answer = () => Promise.reject(new Error('window help may not call shell:listen'));
    const got = [];
    await expect(bridge.listen('info', (t) => got.push(t))).rejects.toBe('window help may not call shell:listen');
    dispatch('info', 'x');
    expect(got).toEqual([]);
  });

  it('keeps delivering to the other listeners when one throws, and drops malformed payloads', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const got = [];
    await bridge.listen('error', () => { throw new Error('bad handler'); });
    await bridge.listen('error', (t) => got.push(t));
    dispatch('error', 'Paste error: denied');
    window.__quorraveline_dispatch('error', '{not json');
    expect(got).toEqual(['Paste error: denied']);
    expect(errors).toHaveBeenCalledTimes(2);
    errors.mockRestore();
  });

  it('survives the exact script the native side evaluates, with U+2028 escaped', async () => {
    const got = [];
    await bridge.listen('transcription', (t) => got.push(t));
    // The script text as native code builds it: both arguments as JSON string literals.
    const script = String.raw`window.__quorraveline_dispatch?.("transcription", "\"line\u2028sep \\\"quoted\\\"\"")`;
    new Function(script)();
    expect(got).toEqual(['line\u2028sep "quoted"']);
  });
});
