// The settings page of the main window. It keeps no setting of its own: every value is
// read from the native side at load and after each change, and every change is one
// native command.
import { invoke, listen, SHELL } from './bridge.js';
import { toasts, describeError } from './toast.js';

const KEYS = {
  fn: { cap: 'fn', label: 'Fn' },
  control: { cap: '⌃', label: 'Control' },
  option: { cap: '⌥', label: 'Option' },
  shift: { cap: '⇧', label: 'Shift' },
  command: { cap: '⌘', label: 'Command' },
};

export const keyCap = (name) => KEYS[name]?.cap ?? String(name).toUpperCase();
export const keyLabel = (name) => KEYS[name]?.label ?? String(name).toUpperCase();
export const isFunctionKey = (name) => /^f1[3-9]$/.test(name);
export const holdLabel = (hold) => hold.map(keyLabel).join('+');
export function toggleLabel(name) {
  if (name == null) return 'off';
  return isFunctionKey(name) ? keyLabel(name) : `double-tap ${keyLabel(name)}`;
}

const HOLD_PROMPT = 'Hold modifier keys, or press F13–F19…';
const TOGGLE_PROMPT = 'Double-tap a modifier, or press F13–F19…';

// The error text of a failed call, as the page shows it.
const showFailure = (err) => toasts.error(describeError(err));

function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

export function startMainPage() {
  const $ = (id) => document.getElementById(id);
  const ui = {
    status: $('status'),
    statusText: $('status-text'),
    modelList: $('model-list'),
    progress: $('model-progress'),
    progressBar: $('model-progress-bar'),
    progressText: $('model-progress-text'),
    language: $('language'),
    device: $('input-device'),
    holdField: $('hold-field'),
    holdChange: $('hold-change'),
    toggleField: $('toggle-field'),
    toggleChange: $('toggle-change'),
    toggleOff: $('toggle-off'),
    lastText: $('last-text'),
    autostart: $('autostart-toggle'),
    help: $('open-help'),
  };

  const state = {
    shortcuts: { hold: ['control', 'option'], toggle: 'shift' },
    capture: null,
    download: null,
    names: new Map(),
  };
  const displayName = (id) => state.names.get(id) ?? id;

  // ── Status ──
  function setStatus(cls, text) {
    ui.status.className = `status ${cls}`;
    ui.statusText.textContent = text;
  }

  async function refreshStatus() {
    let status;
    try {
      status = await invoke('get_status');
    } catch (err) {
      showFailure(err);
      return;
    }
    if (status.recording) setStatus('rec', 'Recording…');
    else if (status.modelReady) setStatus('ready', `Ready — hold ${holdLabel(state.shortcuts.hold)} and speak`);
    else setStatus('warn', 'Model not downloaded — pick one below');
  }

  // ── Models ──
  function modelCard(m) {
    const card = element('div', m.active ? 'model-card active' : 'model-card');
    card.dataset.id = m.id;

    const head = element('div', 'model-head');
    const title = element('div', 'model-title');
    title.append(element('div', 'model-name', m.name), element('div', 'model-meta', `${m.languages} · ${m.sizeMb} MB`));
    let badge;
    if (m.active) badge = element('span', 'badge active', 'Active');
    else if (m.downloaded) badge = element('span', 'badge downloaded', 'Downloaded');
    else badge = element('span', 'badge', 'Not installed');
    head.append(title, badge);

    const foot = element('div', 'model-foot');
    if (m.active) {
      foot.append(element('span', 'model-status', 'In use'));
    } else if (m.downloaded) {
      const use = element('button', 'model-btn use', 'Use');
      use.type = 'button';
      use.addEventListener('click', () => useModel(m.id));
      foot.append(use);
    } else {
      const dl = element('button', 'model-btn dl', `Download · ${m.sizeMb} MB`);
      dl.type = 'button';
      dl.addEventListener('click', () => startDownload(m.id));
      foot.append(dl);
    }

    card.append(head, element('p', 'model-desc', m.description), foot);
    return card;
  }

  async function loadModels() {
    let models;
    try {
      models = await invoke('list_models');
    } catch (err) {
      showFailure(err);
      return;
    }
    ui.modelList.replaceChildren();
    for (const m of models) {
      state.names.set(m.id, m.name);
      ui.modelList.append(modelCard(m));
    }
  }

  const refreshAll = () => Promise.all([refreshStatus(), loadModels()]);

  async function useModel(id) {
    await toasts.optimistic({
      message: `Using ${displayName(id)}`,
      run: () => invoke('select_model', { id }),
      rollback: refreshAll,
    });
    await refreshAll();
  }

  function hideProgress() {
    ui.progress.hidden = true;
  }

  async function startDownload(id) {
    state.download = id;
    const text = `Downloading ${displayName(id)}…`;
    ui.progressBar.style.width = '0%';
    ui.progressText.textContent = text;
    ui.progress.hidden = false;
    toasts.info(text);
    try {
      await invoke('download_model', { id });
    } catch (err) {
      showFailure(err);
      if (state.download === id) {
        state.download = null;
        hideProgress();
      }
      await loadModels();
      return;
    }
    // The final progress event may have ended this download already, and read the list
    // while the file's end was still arriving; the answer comes once the file is in place,
    // so the list is read again whether or not this download is still the current one.
    if (state.download === id) {
      state.download = null;
      hideProgress();
      toasts.success(`${displayName(id)} downloaded`);
    }
    await loadModels();
  }

  function onDownloadProgress(progress) {
    if (progress == null || progress.id !== state.download) return;
    const { id, pct } = progress;
    ui.progressBar.style.width = `${pct}%`;
    ui.progressText.textContent = `Downloading ${displayName(id)}… ${pct}%`;
    if (pct >= 100) {
      hideProgress();
      state.download = null;
      toasts.success(`${displayName(id)} downloaded`);
      loadModels();
    }
  }

  // ── Language ──
  async function loadLanguage() {
    try {
      const code = await invoke('get_language');
      ui.language.value = code ?? 'auto';
    } catch (err) {
      showFailure(err);
    }
  }

  function onLanguageChange() {
    const code = ui.language.value;
    const optionText = ui.language.selectedOptions[0]?.textContent ?? code;
    toasts.optimistic({
      message: code === 'auto' ? 'Language: detected automatically' : `Language: ${optionText}`,
      run: () => invoke('select_language', { code }),
      rollback: loadLanguage,
    });
  }

  // ── Microphone ──
  async function loadDevices() {
    let reply;
    try {
      reply = await invoke('list_input_devices');
    } catch (err) {
      showFailure(err);
      return;
    }
    const option = (text, value) => {
      const el = element('option', '', text);
      el.value = value;
      return el;
    };
    const options = [option('System default', '')];
    for (const name of reply.devices) options.push(option(name, name));
    ui.device.replaceChildren(...options);
    ui.device.value = reply.selected ?? '';
  }

  function onDeviceChange() {
    const name = ui.device.value;
    toasts.optimistic({
      message: name === '' ? 'Microphone: system default' : `Microphone: ${name}`,
      run: () => invoke('select_input_device', { name }),
      rollback: loadDevices,
    });
  }

  // ── Shortcuts ──
  function keyCapElement(name) {
    const cap = element('kbd', 'keycap', keyCap(name));
    cap.title = keyLabel(name);
    return cap;
  }

  function renderField(field, live, prompt, render) {
    field.classList.toggle('live', live);
    if (live) {
      field.removeAttribute('aria-label');
      field.replaceChildren(element('span', 'prompt', prompt));
    } else {
      field.replaceChildren();
      render();
    }
  }

  function renderShortcuts() {
    const { hold, toggle } = state.shortcuts;
    const { capture } = state;

    renderField(ui.holdField, capture === 'hold', HOLD_PROMPT, () => {
      hold.forEach((name, i) => {
        if (i > 0) ui.holdField.append(element('span', 'plus', '+'));
        ui.holdField.append(keyCapElement(name));
      });
      ui.holdField.setAttribute('aria-label', `Hold to talk: ${holdLabel(hold)}`);
    });

    renderField(ui.toggleField, capture === 'toggle', TOGGLE_PROMPT, () => {
      if (toggle == null) {
        ui.toggleField.append(element('span', 'off', 'Off'));
      } else {
        ui.toggleField.append(keyCapElement(toggle));
        if (!isFunctionKey(toggle)) ui.toggleField.append(element('span', 'times', '× 2'));
      }
      ui.toggleField.setAttribute('aria-label', `Hands-free toggle: ${toggleLabel(toggle)}`);
    });

    ui.holdChange.textContent = capture === 'hold' ? 'Cancel' : 'Change';
    ui.toggleChange.textContent = capture === 'toggle' ? 'Cancel' : 'Change';
    ui.holdChange.disabled = capture === 'toggle';
    ui.toggleChange.disabled = capture === 'hold';
    ui.toggleOff.hidden = capture !== null || toggle == null;
  }

  async function loadHotkeys() {
    try {
      state.shortcuts = await invoke('get_hotkeys');
    } catch (err) {
      showFailure(err);
    }
    renderShortcuts();
  }

  async function toggleCapture(kind) {
    if (state.capture === kind) {
      state.capture = null;
      renderShortcuts();
      invoke('cancel_hotkey_capture').catch(() => {});
      return;
    }
    try {
      await invoke('start_hotkey_capture', { kind });
    } catch (err) {
      showFailure(err);
      return;
    }
    state.capture = kind;
    renderShortcuts();
    // The keyboard now belongs to the capture: the native side ends it on the next key,
    // and that key must not also press a button of this page. Space, for one, ends the
    // capture on its way down and would click the focused Change button on its way up,
    // arming a new capture; whether the page hears of the end before or after the key
    // reaches it is not ours to know. So the focus leaves the buttons for the live field,
    // where no key does anything, and stays there when the capture ends.
    (kind === 'hold' ? ui.holdField : ui.toggleField).focus({ preventScroll: true });
  }

  function turnToggleOff() {
    const before = state.shortcuts;
    state.shortcuts = { ...before, toggle: null };
    renderShortcuts();
    toasts.optimistic({
      message: 'Hands-free toggle turned off',
      run: () => invoke('disable_hotkey_toggle'),
      rollback: () => {
        state.shortcuts = before;
        renderShortcuts();
      },
    });
  }

  function onCapture(capture) {
    if (capture == null) return;
    if (capture.hotkeys) state.shortcuts = capture.hotkeys;
    state.capture = null;
    renderShortcuts();
    if (capture.result === 'saved') {
      const { hold, toggle } = state.shortcuts;
      toasts.success(capture.kind === 'hold'
        ? `Hold to talk is now ${holdLabel(hold)}`
        : `Hands-free toggle is now ${toggleLabel(toggle)}`);
      if (capture.warning) toasts.warning(capture.warning);
      refreshStatus();
    } else if (capture.result === 'rejected') {
      toasts.error(capture.reason ?? 'That shortcut cannot be used.');
    }
  }

  // ── Launch at login ──
  async function loadLaunchAtLogin() {
    try {
      ui.autostart.checked = Boolean(await invoke(SHELL.autostartIsEnabled));
    } catch (err) {
      showFailure(err);
    }
  }

  function onAutostartChange() {
    const on = ui.autostart.checked;
    toasts.optimistic({
      message: on ? 'Quorraveline will launch at login' : 'Quorraveline will not launch at login',
      run: () => invoke(on ? SHELL.autostartEnable : SHELL.autostartDisable),
      rollback: loadLaunchAtLogin,
    });
  }

  // ── Wiring ──
  ui.language.addEventListener('change', onLanguageChange);
  ui.device.addEventListener('change', onDeviceChange);
  ui.holdChange.addEventListener('click', () => toggleCapture('hold'));
  ui.toggleChange.addEventListener('click', () => toggleCapture('toggle'));
  ui.toggleOff.addEventListener('click', turnToggleOff);
  // A key in a shortcut field is meant for the capture, not the page (Space would scroll
  // it); Tab still moves on.
  for (const field of [ui.holdField, ui.toggleField]) {
    field.addEventListener('keydown', (event) => {
      if (event.key !== 'Tab') event.preventDefault();
    });
  }
  ui.autostart.addEventListener('change', onAutostartChange);
  ui.help.addEventListener('click', () => {
    invoke('open_help_window').catch(() => {});
  });

  const events = {
    'recording-started': () => setStatus('rec', 'Recording…'),
    transcribing: () => setStatus('trans', 'Transcribing…'),
    'transcription-done': () => refreshStatus(),
    transcription: (text) => {
      ui.lastText.classList.remove('muted');
      ui.lastText.textContent = text == null ? '' : String(text);
    },
    error: (text) => showFailure(text),
    info: (text) => toasts.info(text == null ? '' : String(text)),
    'model-download-progress': onDownloadProgress,
    'hotkey-capture': onCapture,
  };
  for (const [name, handler] of Object.entries(events)) {
    listen(name, handler).catch((err) => console.error(`main: listen ${name}:`, err));
  }

  loadHotkeys();
  refreshAll();
  loadLaunchAtLogin();
  loadDevices();
  loadLanguage();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startMainPage);
else startMainPage();
