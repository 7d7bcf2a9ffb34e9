import { describe, it, expect } from 'vitest';
import { clamp01, drawWave, WaveRenderer, SAMPLES } from '../../src/wave.js';

// A 2D context that records the path it is asked to draw.
function recordingContext() {
  const ctx = {
    ops: [],
    stops: [],
    gradientLine: null,
    clearRect: (...a) => ctx.ops.push(['clearRect', ...a]),
    beginPath: () => ctx.ops.push(['beginPath']),
    moveTo: (x, y) => ctx.ops.push(['moveTo', x, y]),
    lineTo: (x, y) => ctx.ops.push(['lineTo', x, y]),
    closePath: () => ctx.ops.push(['closePath']),
    fill: () => ctx.ops.push(['fill', ctx.fillStyle]),
    setTransform: (...a) => ctx.ops.push(['setTransform', ...a]),
    createLinearGradient(...line) {
      ctx.gradientLine = line;
      return { addColorStop: (o, c) => ctx.stops.push([o, c]) };
    },
  };
  return ctx;
}

const points = (ctx) => ctx.ops.filter(([op]) => op === 'moveTo' || op === 'lineTo').map(([, x, y]) => [x, y]);

// A canvas with a laid-out size and a window whose animation frames the test runs by hand.
function fixture({ width = 62, height = 20, ratio = 1, reduceMotion = false, matchMedia = true } = {}) {
  const ctx = recordingContext();
  const canvas = { width: 300, height: 150, clientWidth: width, clientHeight: height, sizeSets: 0, getContext: () => ctx };
  const env = {
    devicePixelRatio: ratio,
    frames: new Map(),
    next: 1,
    requestAnimationFrame(fn) {
      const id = env.next++;
      env.frames.set(id, fn);
      return id;
    },
    cancelAnimationFrame: (id) => env.frames.delete(id),
    runFrame() {
      const [[id, fn]] = env.frames;
      env.frames.delete(id);
      fn();
    },
  };
  if (matchMedia) env.matchMedia = (q) => ({ matches: reduceMotion && q === '(prefers-reduced-motion: reduce)' });
  return { ctx, canvas, env, wave: new WaveRenderer(canvas, env) };
}

describe('clamp01', () => {
  it.each([
    [0.5, 0.5], [0, 0], [1, 1], [-0.2, 0], [1.7, 1],
    [null, 0], [undefined, 0], [NaN, 0], [Infinity, 0], [-Infinity, 0], ['0.5', 0],
  ])('clamp01(%s) = %s', (x, y) => expect(clamp01(x)).toBe(y));
});

describe('drawWave', () => {
  it('draws a closed mirrored outline at 62 × 20: silence is a 2.2 px band, a level of 1 fills 18 px', () => {
    const ctx = recordingContext();
    const history = new Array(SAMPLES).fill(0);
    history[SAMPLES - 1] = 1; // newest at the right edge
    history[0] = 0.5; // oldest at the left edge
    drawWave(ctx, history, 62, 20);

    expect(ctx.ops[0]).toEqual(['clearRect', 0, 0, 62, 20]);
    const pts = points(ctx);
    expect(pts).toHaveLength(2 * SAMPLES);
    const step = 62 / 27;
    // Upper edge left to right, then lower edge right to left.
    for (let i = 0; i < SAMPLES; i++) {
      expect(pts[i][0]).toBeCloseTo(i * step, 10);
      expect(pts[2 * SAMPLES - 1 - i][0]).toBeCloseTo(i * step, 10);
    }
    expect(pts[0]).toEqual([0, 10 - 4.5]);
    expect(pts[2 * SAMPLES - 1]).toEqual([0, 10 + 4.5]);
    expect(pts[SAMPLES - 1][1]).toBeCloseTo(1, 10); // 10 - 9
    expect(pts[SAMPLES][1]).toBeCloseTo(19, 10); // 10 + 9
    expect(pts[5][1]).toBeCloseTo(10 - 1.1, 10); // silence keeps the minimum half-height
    expect(pts[2 * SAMPLES - 1 - 5][1]).toBeCloseTo(10 + 1.1, 10);
    expect(ctx.ops.at(-2)).toEqual(['closePath']);
    expect(ctx.ops.at(-1)[0]).toBe('fill');

    expect(ctx.gradientLine).toEqual([0, 0, 62, 0]);
    expect(ctx.stops).toEqual([[0, 'rgba(255,255,255,0.28)'], [0.6, 'rgba(255,255,255,0.82)'], [1, '#ffffff']]);
  });

  it('uses the last 28 samples and counts missing old ones as 0; clamps each sample', () => {
    const ctx = recordingContext();
    drawWave(ctx, [0.2, 0.2, 0.9, ...new Array(SAMPLES - 3).fill(0), 2, -1], 62, 20);
    let pts = points(ctx);
    expect(pts[0][1]).toBeCloseTo(10 - 0.9 * 9, 10); // the 30-sample history lost its first two
    expect(pts[SAMPLES - 2][1]).toBeCloseTo(1, 10); // 2 clamps to 1
    expect(pts[SAMPLES - 1][1]).toBeCloseTo(10 - 1.1, 10); // -1 clamps to 0

    const short = recordingContext();
    drawWave(short, [1], 62, 20);
    pts = points(short);
    expect(pts[0][1]).toBeCloseTo(10 - 1.1, 10);
    expect(pts[SAMPLES - 1][1]).toBeCloseTo(1, 10);
  });

  it('limits the minimum half-height to a fifth of the middle on short canvases', () => {
    const ctx = recordingContext();
    drawWave(ctx, [], 60, 4);
    expect(points(ctx)[0][1]).toBeCloseTo(2 - 0.4, 10);
  });
});

describe('WaveRenderer', () => {
  it('fails without a 2D context', () => {
    expect(() => new WaveRenderer({ getContext: () => null }, {})).toThrow('canvas 2d context unavailable');
  });

  it('eases toward the target by 0.32 per frame: 0.32, 0.5376, 1 - 0.68^n', () => {
    const { wave, env } = fixture();
    wave.start();
    wave.setLevel(1);
    const series = [];
    for (let n = 0; n < 6; n++) {
      env.runFrame();
      series.push(wave.current);
    }
    expect(series[0]).toBeCloseTo(0.32, 12);
    expect(series[1]).toBeCloseTo(0.5376, 12);
    series.forEach((v, i) => expect(v).toBeCloseTo(1 - 0.68 ** (i + 1), 12));
    // Each frame appends the level as displayed before its easing step.
    expect(wave.history.slice(-3)).toEqual([series[2], series[3], series[4]]);
    expect(wave.history).toHaveLength(SAMPLES);
  });

  it('keeps one frame request at a time and stops by cancelling it', () => {
    const { wave, env } = fixture();
    wave.start();
    wave.start();
    expect(env.frames.size).toBe(1);
    env.runFrame();
    expect(env.frames.size).toBe(1); // the next frame is requested first
    wave.stop();
    expect(env.frames.size).toBe(0);
    expect(wave.frame).toBe(0);
  });

  it('start wipes the previous recording back to a flat line', () => {
    const { wave, env } = fixture();
    wave.start();
    wave.setLevel(0.8);
    for (let n = 0; n < 10; n++) env.runFrame();
    wave.stop();
    wave.start();
    expect(wave.history).toEqual(new Array(SAMPLES).fill(0));
    expect([wave.target, wave.current]).toEqual([0, 0]);
  });

  it.each([
    [null, 0], [-0.4, 0], [1.6, 1], [NaN, 0], [0.25, 0.25],
  ])('setLevel(%s) sets the target to %s', (level, target) => {
    const { wave } = fixture();
    wave.setLevel(level);
    expect(wave.target).toBe(target);
  });

  it.each([
    ['device pixel ratio 2', { ratio: 2 }, [124, 40], 2],
    ['ratio 1.5 rounds halves up', { ratio: 1.5, width: 61, height: 21 }, [92, 32], 1.5],
    ['no ratio counts as 1', { ratio: 0 }, [62, 20], 1],
    ['no laid-out size: 60 × 22', { width: 0, height: 0 }, [60, 22], 1],
  ])('sizes the drawing buffer: %s', (_name, options, [bw, bh], ratio) => {
    const { wave, canvas, ctx } = fixture(options);
    wave.paint();
    expect([canvas.width, canvas.height]).toEqual([bw, bh]);
    expect(ctx.ops.find(([op]) => op === 'setTransform')).toEqual(['setTransform', ratio, 0, 0, ratio, 0, 0]);
  });

  it('resizes the buffer only when its size changes', () => {
    const { wave, canvas } = fixture({ ratio: 2 });
    let sets = 0;
    let width = 0;
    Object.defineProperty(canvas, 'width', { get: () => width, set: (v) => { width = v; sets += 1; } });
    wave.paint();
    wave.paint();
    expect(sets).toBe(1);
  });

  it('with reduced motion draws a flat band at the eased level', () => {
    const { wave, env } = fixture({ reduceMotion: true });
    expect(wave.reduceMotion).toBe(true);
    wave.start();
    wave.setLevel(1);
    env.runFrame();
    env.runFrame();
    expect(wave.history).toEqual(new Array(SAMPLES).fill(0.32));
  });

  it('takes no reduced motion when media queries are missing', () => {
    expect(fixture({ matchMedia: false }).wave.reduceMotion).toBe(false);
  });
});
