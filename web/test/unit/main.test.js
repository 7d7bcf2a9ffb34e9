import { describe, it, expect, beforeEach, vi } from 'vitest';
import { pageBody } from './page-fixture.js';
import { installScriptedBridge } from '../scripted-bridge.js';
import { healthyMachine, MODELS } from '../machine.js';

const indexBody = pageBody('index.html');
let bridge;

const $ = (id) => document.getElementById(id);
const flush = async () => {
  for (let i = 0; i < 3; i++) await new Promise((r) => setTimeout(r, 0));
};

// Loads the main page against a scripted bridge and lets its start-up settle.
async function openPage(overrides = {}) {
  document.body.innerHTML = indexBody;
  bridge = installScriptedBridge(window, healthyMachine(overrides));
  vi.resetModules();
  await import('../../src/main.js');
  await flush();
}

const status = () => [$('status').className, $('status-text').textContent];
const toastList = () => [...document.querySelectorAll('#toast-stack .toast')]
  .filter((t) => !t.dataset.leaving)
  .map((t) => [t.dataset.outcome, t.querySelector('.toast-message').textContent]);
const argsOf = (cmd) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

function card(id) {
  const el = document.querySelector(`.model-card[data-id="${id}"]`);
  return {
    classes: el.className,
    name: el.querySelector('.model-name').textContent,
    meta: el.querySelector('.model-meta').textContent,
    badge: [el.querySelector('.badge').className, el.querySelector('.badge').textContent],
    desc: el.querySelector('.model-desc').textContent,
    foot: [...el.querySelector('.model-foot').children].map((c) => [c.tagName, c.className, c.textContent]),
  };
}

beforeEach(() => {
  document.body.innerHTML = '';
});

describe('start-up', () => {
  it('listens to the eight events, then reads everything in order', async () => {
    await openPage();
    expect(bridge.listened().sort()).toEqual([
      'error', 'hotkey-capture', 'info', 'model-download-progress', 'recording-started',
      'transcribing', 'transcription', 'transcription-done',
    ]);
    expect(bridge.calls.findIndex((c) => c.cmd !== 'shell:listen')).toBe(8);
    expect(bridge.commands()).toEqual([
      'get_hotkeys', 'get_status', 'list_models', 'autostart:is_enabled', 'list_input_devices', 'get_language',
    ]);
  });

  it('shows "Loading…" until the status arrives', async () => {
    await openPage({ get_status: { pending: true } });
    expect(status()).toEqual(['status idle', 'Loading…']);
    bridge.answer('get_status', { modelReady: false, activeModel: 'base.en', recording: false });
    await flush();
    expect(status()).toEqual(['status warn', 'Model not downloaded — pick one below']);
  });
});

describe('status', () => {
  it.each([
    ['recording wins', { modelReady: true, recording: true }, ['status rec', 'Recording…']],
    ['ready', { modelReady: true, recording: false }, ['status ready', 'Ready — hold F13 and speak']],
    ['no model file', { modelReady: false, recording: false }, ['status warn', 'Model not downloaded — pick one below']],
  ])('%s', async (_name, reply, expected) => {
    await openPage({
      get_hotkeys: { value: { hold: ['f13'], toggle: null } },
      get_status: { value: { ...reply, activeModel: 'base.en' } },
    });
    expect(status()).toEqual(expected);
  });

  it('uses the default hold label when the shortcuts have not arrived yet', async () => {
    await openPage({ get_hotkeys: { pending: true } });
    expect(status()).toEqual(['status ready', 'Ready — hold Control+Option and speak']);
  });

  it('keeps the pill on a failed read and shows the error', async () => {
    await openPage({ get_status: { error: 'Error: recorder lock poisoned\ntrace' } });
    expect(status()).toEqual(['status idle', 'Loading…']);
    expect(toastList()).toEqual([['error', 'recorder lock poisoned']]);
  });

  it('follows the dictation events and reads the status again when it is done', async () => {
    await openPage();
    bridge.emit('recording-started');
    expect(status()).toEqual(['status rec', 'Recording…']);
    bridge.emit('transcribing');
    expect(status()).toEqual(['status trans', 'Transcribing…']);
    bridge.emit('transcription', 'Hello <b>there</b>');
    expect($('last-text').textContent).toBe('Hello <b>there</b>');
    expect($('last-text').classList.contains('muted')).toBe(false);
    bridge.setRule('get_status', { value: { modelReady: false, activeModel: 'x', recording: false } });
    bridge.emit('transcription-done');
    await flush();
    expect(status()).toEqual(['status warn', 'Model not downloaded — pick one below']);
  });

  it('shows native errors through describeError and info texts as they are', async () => {
    await openPage();
    bridge.emit('error', `Transcription error: ${'x'.repeat(200)}\nsecond line`);
    bridge.emit('info', 'You are up to date.');
    expect(toastList()).toEqual([
      ['error', `Transcription error: ${'x'.repeat(157 - 'Transcription error: '.length)}…`],
      ['info', 'You are up to date.'],
    ]);
  });
});

describe('model cards', () => {
  it('renders active, downloaded and missing models as three kinds of card', async () => {
    await openPage();
    expect([...document.querySelectorAll('.model-card')].map((c) => c.dataset.id)).toEqual(['tiny.en', 'base.en', 'small']);
    expect(card('base.en')).toEqual({
      classes: 'model-card active',
      name: 'Whisper base.en',
      meta: 'English · 142 MB',
      badge: ['badge active', 'Active'],
      desc: 'Fast and accurate for English dictation.',
      foot: [['SPAN', 'model-status', 'In use']],
    });
    expect(card('tiny.en')).toMatchObject({
      classes: 'model-card', badge: ['badge downloaded', 'Downloaded'], foot: [['BUTTON', 'model-btn use', 'Use']],
    });
    expect(card('small')).toMatchObject({
      classes: 'model-card',
      meta: 'Multilingual (incl. ES) · 466 MB',
      badge: ['badge', 'Not installed'],
      foot: [['BUTTON', 'model-btn dl', 'Download · 466 MB']],
    });
  });

  it('shows the active model without its file as active and in use', async () => {
    const models = MODELS.map((m) => (m.id === 'base.en' ? { ...m, downloaded: false } : m));
    await openPage({ list_models: { value: models } });
    expect(card('base.en')).toMatchObject({ badge: ['badge active', 'Active'], foot: [['SPAN', 'model-status', 'In use']] });
  });

  it('Use selects the model, then reads status and list again; a refusal rolls back with a second read', async () => {
    await openPage({ select_model: { value: null } });
    document.querySelector('.model-card[data-id="tiny.en"] .model-btn.use').click();
    await flush();
    expect(argsOf('select_model')).toEqual([{ id: 'tiny.en' }]);
    expect(toastList()).toEqual([['success', 'Using Whisper tiny.en']]);
    expect(bridge.commands().slice(6)).toEqual(['select_model', 'get_status', 'list_models']);

    await openPage({ select_model: { error: 'Unknown model' } });
    document.querySelector('.model-card[data-id="tiny.en"] .model-btn.use').click();
    await flush();
    expect(toastList()).toEqual([['error', 'Unknown model']]);
    expect(bridge.commands().slice(6)).toEqual(['select_model', 'get_status', 'list_models', 'get_status', 'list_models']);
  });

  it('keeps the list when reading it again fails after a failed download', async () => {
    await openPage();
    bridge.setRule('list_models', { error: 'boom' });
    bridge.emit('model-download-progress', { id: 'small', pct: 5 }); // not current: ignored
    document.querySelector('.model-card[data-id="small"] .model-btn.dl').click();
    bridge.fail('download_model', 'Download failed: timed out');
    await flush();
    expect(document.querySelectorAll('.model-card')).toHaveLength(3);
    expect(toastList()).toEqual([
      ['info', 'Downloading Whisper small (multilingual)…'],
      ['error', 'Download failed: timed out'],
      ['error', 'boom'],
    ]);
  });
});

describe('downloads', () => {
  const progressShown = () => !$('model-progress').hidden;
  const progress = () => [$('model-progress-bar').style.width, $('model-progress-text').textContent];
  const clickDownload = (id) => document.querySelector(`.model-card[data-id="${id}"] .model-btn.dl`).click();
  const successes = () => toastList().filter(([o]) => o === 'success').map(([, t]) => t);

  it('follows progress, ends at 100 with one success, and ignores other models', async () => {
    await openPage();
    clickDownload('small');
    expect(progressShown()).toBe(true);
    expect(progress()).toEqual(['0%', 'Downloading Whisper small (multilingual)…']);
    expect(toastList()).toEqual([['info', 'Downloading Whisper small (multilingual)…']]);
    bridge.emit('model-download-progress', { id: 'small', pct: 42 });
    bridge.emit('model-download-progress', { id: 'tiny.en', pct: 99 });
    expect(progress()).toEqual(['42%', 'Downloading Whisper small (multilingual)… 42%']);
    const before = bridge.commands().length;
    bridge.emit('model-download-progress', { id: 'small', pct: 100 });
    expect(progressShown()).toBe(false);
    expect(bridge.commands().slice(before)).toEqual(['list_models']);
    bridge.answer('download_model', null);
    await flush();
    expect(successes()).toEqual(['Whisper small (multilingual) downloaded']);
    // The answer comes once the file is in place: the list is read again.
    expect(bridge.commands().slice(before)).toEqual(['list_models', 'list_models']);
  });

  it('a model already present answers at once: one success and the list read again', async () => {
    await openPage({ download_model: { value: null } });
    clickDownload('small');
    await flush();
    expect($('model-progress').hidden).toBe(true);
    expect(successes()).toEqual(['Whisper small (multilingual) downloaded']);
    expect(bridge.commands().slice(6)).toEqual(['download_model', 'list_models']);
  });

  it('two downloads: the later one owns the progress; the earlier success is silent, its failure is not', async () => {
    const models = MODELS.map((m) => ({ ...m, downloaded: m.id === 'base.en' }));
    await openPage({ list_models: { value: models } });
    clickDownload('tiny.en');
    clickDownload('small');
    bridge.emit('model-download-progress', { id: 'tiny.en', pct: 50 });
    bridge.emit('model-download-progress', { id: 'small', pct: 10 });
    expect(progress()[1]).toBe('Downloading Whisper small (multilingual)… 10%');
    bridge.fail('download_model', 'Download error: connection reset');
    await flush();
    expect(progressShown()).toBe(true);
    expect(progress()[1]).toBe('Downloading Whisper small (multilingual)… 10%');
    expect(toastList().at(-1)).toEqual(['error', 'Download error: connection reset']);
    bridge.answer('download_model', null);
    await flush();
    expect(successes()).toEqual(['Whisper small (multilingual) downloaded']);
    expect(progressShown()).toBe(false);

    await openPage({ list_models: { value: models } });
    clickDownload('tiny.en');
    clickDownload('small');
    bridge.answer('download_model', null); // tiny.en is no longer current
    await flush();
    expect(successes()).toEqual([]);
    expect(progressShown()).toBe(true);
    expect(bridge.commands().slice(6)).toEqual(['download_model', 'download_model', 'list_models']);
  });
});

describe('language and microphone menus', () => {
  it('fill from the replies; unknown saved values show no choice', async () => {
    await openPage({
      get_language: { value: 'fr' },
      list_input_devices: { value: { devices: ['USB Mic'], selected: 'Gone Mic' } },
    });
    expect($('language').selectedIndex).toBe(-1);
    expect([...$('input-device').options].map((o) => [o.value, o.textContent])).toEqual([['', 'System default'], ['USB Mic', 'USB Mic']]);
    expect($('input-device').selectedIndex).toBe(-1);
  });

  it.each([
    ['language', 'es', 'select_language', { code: 'es' }, 'Language: Spanish'],
    ['language', 'auto', 'select_language', { code: 'auto' }, 'Language: detected automatically'],
    ['input-device', 'USB Mic', 'select_input_device', { name: 'USB Mic' }, 'Microphone: USB Mic'],
    ['input-device', '', 'select_input_device', { name: '' }, 'Microphone: system default'],
  ])('%s → %j calls %s and announces it', async (menu, value, cmd, args, text) => {
    await openPage({ get_language: { value: 'en' }, list_input_devices: { value: { devices: ['USB Mic'], selected: 'USB Mic' } }, [cmd]: { value: null } });
    $(menu).value = value;
    $(menu).dispatchEvent(new Event('change'));
    await flush();
    expect(argsOf(cmd)).toEqual([args]);
    expect(toastList()).toEqual([['success', text]]);
  });

  it('leaves the microphone menu empty when the first read fails', async () => {
    await openPage({ list_input_devices: { error: 'no devices' } });
    expect($('input-device').options).toHaveLength(0);
  });
});

describe('shortcuts', () => {
  const field = (id) => ({
    live: $(id).classList.contains('live'),
    parts: [...$(id).children].map((c) => [c.className, c.textContent, c.title || undefined]),
    label: $(id).getAttribute('aria-label'),
  });
  const buttons = () => ({
    hold: [$('hold-change').textContent, $('hold-change').disabled],
    toggle: [$('toggle-change').textContent, $('toggle-change').disabled],
    offHidden: $('toggle-off').hidden,
  });

  it.each([
    ['the defaults', { hold: ['control', 'option'], toggle: 'shift' },
      [['keycap', '⌃', 'Control'], ['plus', '+', undefined], ['keycap', '⌥', 'Option']], 'Hold to talk: Control+Option',
      [['keycap', '⇧', 'Shift'], ['times', '× 2', undefined]], 'Hands-free toggle: double-tap Shift', false],
    ['function keys', { hold: ['f13'], toggle: 'f16' },
      [['keycap', 'F13', 'F13']], 'Hold to talk: F13',
      [['keycap', 'F16', 'F16']], 'Hands-free toggle: F16', false],
    ['three modifiers, toggle off', { hold: ['fn', 'shift', 'command'], toggle: null },
      [['keycap', 'fn', 'Fn'], ['plus', '+', undefined], ['keycap', '⇧', 'Shift'], ['plus', '+', undefined], ['keycap', '⌘', 'Command']],
      'Hold to talk: Fn+Shift+Command',
      [['off', 'Off', undefined]], 'Hands-free toggle: off', true],
  ])('renders %s', async (_name, hotkeys, holdParts, holdLabel, toggleParts, toggleLabel, offHidden) => {
    await openPage({ get_hotkeys: { value: hotkeys } });
    expect(field('hold-field')).toEqual({ live: false, parts: holdParts, label: holdLabel });
    expect(field('toggle-field')).toEqual({ live: false, parts: toggleParts, label: toggleLabel });
    expect(buttons()).toEqual({ hold: ['Change', false], toggle: ['Change', false], offHidden });
  });

  it('a capture goes live, and the saved F14 brings the success and then the warning', async () => {
    await openPage({ start_hotkey_capture: { value: null } });
    $('hold-change').click();
    await flush();
    expect(argsOf('start_hotkey_capture')).toEqual([{ kind: 'hold' }]);
    expect(field('hold-field')).toMatchObject({ live: true, parts: [['prompt', 'Hold modifier keys, or press F13–F19…', undefined]] });
    expect(buttons()).toEqual({ hold: ['Cancel', false], toggle: ['Change', true], offHidden: true });

    const warning = 'macOS also uses this key to change display brightness. Turn that off in System Settings › Keyboard › Keyboard Shortcuts › Display, or pick F13 or F16–F19.';
    const before = bridge.commands().length;
    bridge.emit('hotkey-capture', { kind: 'hold', result: 'saved', reason: null, warning, hotkeys: { hold: ['f14'], toggle: 'shift' } });
    await flush();
    expect(field('hold-field')).toEqual({ live: false, parts: [['keycap', 'F14', 'F14']], label: 'Hold to talk: F14' });
    expect(buttons()).toEqual({ hold: ['Change', false], toggle: ['Change', false], offHidden: false });
    expect(toastList()).toEqual([['success', 'Hold to talk is now F14'], ['warning', warning]]);
    expect(bridge.commands().slice(before)).toEqual(['get_status']);
    expect(status()).toEqual(['status ready', 'Ready — hold F14 and speak']);
  });

  it.each([
    ['saved toggle', { kind: 'toggle', result: 'saved', reason: null, warning: null, hotkeys: { hold: ['control', 'option'], toggle: 'command' } },
      [['success', 'Hands-free toggle is now double-tap Command']]],
    ['rejected with a reason', { kind: 'toggle', result: 'rejected', reason: 'That key is already used for hold to talk.', warning: null, hotkeys: { hold: ['f13'], toggle: 'shift' } },
      [['error', 'That key is already used for hold to talk.']]],
    ['rejected without a reason', { kind: 'toggle', result: 'rejected', reason: null, warning: null, hotkeys: { hold: ['f13'], toggle: 'shift' } },
      [['error', 'That shortcut cannot be used.']]],
    ['cancelled', { kind: 'toggle', result: 'cancelled', reason: null, warning: null, hotkeys: { hold: ['f13'], toggle: 'shift' } }, []],
  ])('a capture that ends %s shows the shortcuts it carries', async (_name, payload, toasts) => {
    await openPage({ start_hotkey_capture: { value: null } });
    $('toggle-change').click();
    await flush();
    expect(field('toggle-field').live).toBe(true);
    expect($('toggle-field').textContent).toBe('Double-tap a modifier, or press F13–F19…');
    bridge.emit('hotkey-capture', payload);
    expect(field('toggle-field').live).toBe(false);
    const hold = payload.result === 'saved' ? 'Control+Option' : 'F13';
    expect(field('hold-field').label).toBe(`Hold to talk: ${hold}`);
    expect(toastList()).toEqual(toasts);
  });

  it('Cancel ends the capture at once and tells the native side without waiting', async () => {
    await openPage({ start_hotkey_capture: { value: null } });
    $('toggle-change').click();
    await flush();
    $('toggle-change').click();
    expect(field('toggle-field').live).toBe(false);
    expect(buttons().toggle).toEqual(['Change', false]);
    expect(bridge.commands().at(-1)).toBe('cancel_hotkey_capture'); // left unanswered
  });

  // The key that ends a capture must not also press a button: Space ends it on its way
  // down and would click the focused button on its way up.
  it('a capture takes the focus off the buttons into its field, where keys do nothing but Tab', async () => {
    await openPage({ start_hotkey_capture: { value: null } });
    $('hold-change').focus();
    $('hold-change').click();
    await flush();
    expect(document.activeElement).toBe($('hold-field'));
    const key = (name) => {
      const event = new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true });
      $('hold-field').dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect([' ', 'Enter', 'ArrowDown', 'Tab'].map(key)).toEqual([true, true, true, false]);
    bridge.emit('hotkey-capture', { kind: 'hold', result: 'cancelled', reason: null, warning: null, hotkeys: { hold: ['control', 'option'], toggle: 'shift' } });
    expect(document.activeElement).toBe($('hold-field'));
    expect(argsOf('start_hotkey_capture')).toEqual([{ kind: 'hold' }]);
  });

  it('a refused capture shows the error and changes nothing', async () => {
    await openPage({ start_hotkey_capture: { error: 'Finish the current dictation before changing a shortcut.' } });
    $('hold-change').click();
    await flush();
    expect(field('hold-field').live).toBe(false);
    expect(buttons().hold).toEqual(['Change', false]);
    expect(toastList()).toEqual([['error', 'Finish the current dictation before changing a shortcut.']]);
  });

  it('Off clears the toggle at once; a refusal puts it back', async () => {
    await openPage({ disable_hotkey_toggle: { pending: true } });
    $('toggle-off').click();
    expect(field('toggle-field').parts).toEqual([['off', 'Off', undefined]]);
    expect($('toggle-off').hidden).toBe(true);
    expect(toastList()).toEqual([['success', 'Hands-free toggle turned off']]);
    bridge.fail('disable_hotkey_toggle', 'Permission denied (os error 13)');
    await flush();
    expect(field('toggle-field').parts).toEqual([['keycap', '⇧', 'Shift'], ['times', '× 2', undefined]]);
    expect($('toggle-off').hidden).toBe(false);
    expect(toastList()).toEqual([['error', 'Permission denied (os error 13)']]);
  });
});

describe('launch at login and help', () => {
  it.each([
    [true, 'autostart:enable', 'Quorraveline will launch at login'],
    [false, 'autostart:disable', 'Quorraveline will not launch at login'],
  ])('switching to %s calls %s; a refusal asks the component again', async (on, cmd, text) => {
    await openPage({ 'autostart:is_enabled': { value: !on }, [cmd]: { error: 'osascript failed' } });
    expect($('autostart-toggle').checked).toBe(!on);
    $('autostart-toggle').checked = on;
    $('autostart-toggle').dispatchEvent(new Event('change'));
    await flush();
    expect(bridge.commands().slice(6)).toEqual([cmd, 'autostart:is_enabled']);
    expect($('autostart-toggle').checked).toBe(!on);
    expect(toastList()).toEqual([['error', 'osascript failed']]);
    expect(document.querySelector('#toast-stack .toast[data-leaving] .toast-message').textContent).toBe(text);
  });

  it('Help opens the help window and does not wait for it', async () => {
    await openPage();
    $('open-help').click();
    await flush();
    expect(bridge.commands().at(-1)).toBe('open_help_window');
    expect(toastList()).toEqual([]);
  });
});
