// The overlay pill: "Recording…" with the live level wave, or "Transcribing…".
import { listen } from './bridge.js';
import { WaveRenderer } from './wave.js';

function startOverlay() {
  const pill = document.getElementById('pill');
  const label = document.getElementById('text');
  const canvas = document.getElementById('wave');

  let wave;
  try {
    wave = new WaveRenderer(canvas);
  } catch (err) {
    // Without a 2D context the pill keeps its state at load.
    console.error('overlay:', err);
    return;
  }

  listen('overlay-state', (state) => {
    const kind = state?.kind == null ? '' : String(state.kind);
    label.textContent = state?.label == null ? '' : String(state.label);
    pill.className = kind ? `pill ${kind}` : 'pill';
    pill.hidden = false;
    if (kind === 'rec') {
      canvas.hidden = false;
      wave.start();
    } else {
      canvas.hidden = true;
      wave.stop();
    }
  }).catch((err) => console.error('overlay: listen overlay-state:', err));

  listen('audio-level', (payload) => wave.setLevel(payload?.level))
    .catch((err) => console.error('overlay: listen audio-level:', err));

  wave.start();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startOverlay);
else startOverlay();
