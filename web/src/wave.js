// The level wave of the overlay pill: a mirrored band whose thickness follows the
// microphone level, newest sample at the right edge, redrawn once per display frame.

export const SAMPLES = 28;
export const EASING = 0.32;
const FALLBACK_WIDTH = 60;
const FALLBACK_HEIGHT = 22;
const GRADIENT = [
  [0, 'rgba(255,255,255,0.28)'],
  [0.6, 'rgba(255,255,255,0.82)'],
  [1, '#ffffff'],
];

export function clamp01(x) {
  if (typeof x !== 'number' || !Number.isFinite(x)) return 0;
  if (x < 0) return 0;
  if (x > 1) return 1;
  return x;
}

export function drawWave(ctx, history, w, h) {
  ctx.clearRect(0, 0, w, h);
  const mid = h / 2;
  const amp = mid - 1;
  const minHalf = Math.min(1.1, 0.2 * mid);
  const step = w / (SAMPLES - 1);

  const recent = history.slice(-SAMPLES);
  const samples = new Array(SAMPLES - recent.length).fill(0).concat(recent);
  const half = samples.map((s) => Math.max(minHalf, clamp01(s) * amp));

  ctx.beginPath();
  ctx.moveTo(0, mid - half[0]);
  for (let i = 1; i < SAMPLES; i++) ctx.lineTo(i * step, mid - half[i]);
  for (let i = SAMPLES - 1; i >= 0; i--) ctx.lineTo(i * step, mid + half[i]);
  ctx.closePath();

  const gradient = ctx.createLinearGradient(0, 0, w, 0);
  for (const [offset, colour] of GRADIENT) gradient.addColorStop(offset, colour);
  ctx.fillStyle = gradient;
  ctx.fill();
}

function prefersReducedMotion(env) {
  if (typeof env.matchMedia !== 'function') return false;
  return Boolean(env.matchMedia('(prefers-reduced-motion: reduce)').matches);
}

export class WaveRenderer {
  // `env` supplies the window services the renderer uses (animation frames, device
  // pixel ratio, media queries); the page passes its window.
  constructor(canvas, env = window) {
    const ctx = canvas.getContext('2d');
    if (!ctx) throw new Error('canvas 2d context unavailable');
    this.canvas = canvas;
    this.ctx = ctx;
    this.env = env;
    this.history = new Array(SAMPLES).fill(0);
    this.target = 0;
    this.current = 0;
    this.frame = 0;
    this.reduceMotion = prefersReducedMotion(env);
    this.loop = this.loop.bind(this);
  }

  setLevel(v) {
    this.target = clamp01(v);
  }

  start() {
    this.history = new Array(SAMPLES).fill(0);
    this.target = 0;
    this.current = 0;
    this.paint();
    if (!this.frame) this.frame = this.env.requestAnimationFrame(this.loop);
  }

  stop() {
    if (this.frame) this.env.cancelAnimationFrame(this.frame);
    this.frame = 0;
  }

  loop() {
    this.frame = this.env.requestAnimationFrame(this.loop);
    if (this.reduceMotion) {
      this.history = new Array(SAMPLES).fill(this.current);
    } else {
      this.history.push(clamp01(this.current));
      if (this.history.length > SAMPLES) this.history.shift();
    }
    this.current += (this.target - this.current) * EASING;
    this.paint();
  }

  paint() {
    const ratio = this.env.devicePixelRatio || 1;
    const w = this.canvas.clientWidth || FALLBACK_WIDTH;
    const h = this.canvas.clientHeight || FALLBACK_HEIGHT;
    const bufferWidth = Math.round(w * ratio);
    const bufferHeight = Math.round(h * ratio);
    if (this.canvas.width !== bufferWidth) this.canvas.width = bufferWidth;
    if (this.canvas.height !== bufferHeight) this.canvas.height = bufferHeight;
    this.ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    drawWave(this.ctx, this.history, w, h);
  }
}
