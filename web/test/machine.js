// Native replies of a healthy machine, as rules for the scripted bridge: base.en is
// active and downloaded, tiny.en is downloaded, small is not.

export const MODELS = [
  { active: false, description: 'Instant but inaccurate. For smoke tests only.', downloaded: true, id: 'tiny.en', languages: 'English', multilingual: false, name: 'Whisper tiny.en', sizeMb: 74 },
  { active: true, description: 'Fast and accurate for English dictation.', downloaded: true, id: 'base.en', languages: 'English', multilingual: false, name: 'Whisper base.en', sizeMb: 142 },
  { active: false, description: 'Accurate, auto-detects English & Spanish.', downloaded: false, id: 'small', languages: 'Multilingual (incl. ES)', multilingual: true, name: 'Whisper small (multilingual)', sizeMb: 466 },
];

export const DEVICES = ['MacBook Pro Microphone', 'USB Mic'];

export function healthyMachine(overrides = {}) {
  return {
    get_hotkeys: { value: { hold: ['control', 'option'], toggle: 'shift' } },
    get_status: { value: { modelReady: true, activeModel: 'base.en', recording: false } },
    list_models: { value: MODELS },
    'autostart:is_enabled': { value: false },
    list_input_devices: { value: { devices: DEVICES, selected: null } },
    get_language: { value: null },
    ...overrides,
  };
}
