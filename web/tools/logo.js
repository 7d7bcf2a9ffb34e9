// Draws the application logo, a blue pencil standing upright, tip down, between two
// mirrored groups of sound-wave bars that grow shorter outward, on a black rounded
// square with a faint outline ring, and encodes it as PNG. The build emits it as
// /logo.png; `node tools/logo.js out.png [size]` writes one by hand.
//
// The drawing is defined on a 1024 × 1024 design grid and rasterised at any size with
// anti-aliased scanline filling (4 sub-rows per pixel, exact horizontal coverage).

import { deflateSync } from 'node:zlib';
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const GRID = 1024;
const SUB_ROWS = 4;

// ── Shapes: lists of closed contours in grid units, filled even-odd ──

function arc(cx, cy, r, from, to, steps = 24) {
  const points = [];
  for (let i = 0; i <= steps; i++) {
    const a = from + ((to - from) * i) / steps;
    points.push([cx + r * Math.cos(a), cy + r * Math.sin(a)]);
  }
  return points;
}

function roundedRect(x, y, w, h, r) {
  const q = Math.PI / 2;
  return [
    ...arc(x + w - r, y + r, r, -q, 0),
    ...arc(x + w - r, y + h - r, r, 0, q),
    ...arc(x + r, y + h - r, r, q, 2 * q),
    ...arc(x + r, y + r, r, 2 * q, 3 * q),
  ];
}

// A rectangle rounded on its top corners only.
function topRoundedRect(x, y, w, h, r) {
  const q = Math.PI / 2;
  return [
    ...arc(x + w - r, y + r, r, -q, 0),
    [x + w, y + h],
    [x, y + h],
    ...arc(x + r, y + r, r, 2 * q, 3 * q),
  ];
}

const rect = (x, y, w, h) => [[x, y], [x + w, y], [x + w, y + h], [x, y + h]];

// ── Paints ──

function hex(colour, alpha = 1) {
  const n = parseInt(colour.slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255, alpha];
}

const solid = (colour, alpha) => {
  const c = hex(colour, alpha);
  return () => c;
};

// Linear gradient from (x0, y0) to (x1, y1) through [offset, colour] stops.
function gradient(x0, y0, x1, y1, stops) {
  const dx = x1 - x0;
  const dy = y1 - y0;
  const len2 = dx * dx + dy * dy;
  const cs = stops.map(([o, c]) => [o, hex(c)]);
  return (x, y) => {
    const t = Math.min(1, Math.max(0, ((x - x0) * dx + (y - y0) * dy) / len2));
    let i = 0;
    while (i < cs.length - 2 && t > cs[i + 1][0]) i++;
    const [oa, a] = cs[i];
    const [ob, b] = cs[i + 1];
    const f = ob === oa ? 0 : Math.min(1, Math.max(0, (t - oa) / (ob - oa)));
    return a.map((v, k) => v + (b[k] - v) * f);
  };
}

// ── The drawing ──

function bars() {
  const shapes = [];
  const width = 54;
  const columns = [
    { dx: 138, h: 420 },
    { dx: 228, h: 292 },
    { dx: 318, h: 172 },
  ];
  for (const { dx, h } of columns) {
    for (const side of [-1, 1]) {
      const cx = 512 + side * dx;
      shapes.push({
        contours: [roundedRect(cx - width / 2, 512 - h / 2, width, h, width / 2)],
        paint: gradient(0, 512 - h / 2, 0, 512 + h / 2, [[0, '#7cb8ff'], [0.5, '#3b82f6'], [1, '#2f6ee6']]),
      });
    }
  }
  return shapes;
}

function pencil() {
  const left = 452;
  const right = 572;
  const half = (right - left) / 2;
  const tipTop = 652;
  const apex = 850;
  const leadTop = 786;
  const leadHalf = (half * (apex - leadTop)) / (apex - tipTop);
  const across = (stops) => gradient(left, 0, right, 0, stops);
  return [
    { // eraser
      contours: [topRoundedRect(left, 176, right - left, 66, 22)],
      paint: across([[0, '#9cc8ff'], [0.45, '#7ab4ff'], [1, '#4f8ff0']]),
    },
    { // ferrule
      contours: [rect(left, 242, right - left, 40)],
      paint: across([[0, '#2a4f9c'], [0.45, '#3a66c0'], [1, '#21427f']]),
    },
    { // body, shaded as a cylinder
      contours: [rect(left, 282, right - left, tipTop - 282)],
      paint: across([[0, '#6aa9ff'], [0.33, '#4a90ff'], [0.34, '#3b82f6'], [0.66, '#3b82f6'], [0.67, '#2b6fe0'], [1, '#2563eb']]),
    },
    { // sharpened wood
      contours: [[[left, tipTop], [right, tipTop], [512, apex]]],
      paint: gradient(0, tipTop, 0, apex, [[0, '#bcdcff'], [1, '#93c5fd']]),
    },
    { // lead
      contours: [[[512 - leadHalf, leadTop], [512 + leadHalf, leadTop], [512, apex]]],
      paint: solid('#1e3a8a'),
    },
  ];
}

function logoShapes() {
  return [
    {
      contours: [roundedRect(0, 0, GRID, GRID, 228)],
      paint: gradient(0, 0, 0, GRID, [[0, '#0d1119'], [1, '#000000']]),
    },
    { // faint outline ring just inside the edge
      contours: [roundedRect(10, 10, GRID - 20, GRID - 20, 218), roundedRect(16, 16, GRID - 32, GRID - 32, 212)],
      paint: solid('#ffffff', 0.1),
    },
    ...bars(),
    ...pencil(),
  ];
}

// ── Rasteriser ──

function coverage(contours, size, scale) {
  const cov = new Float32Array(size * size);
  const edges = [];
  for (const contour of contours) {
    for (let i = 0; i < contour.length; i++) {
      const [ax, ay] = contour[i];
      const [bx, by] = contour[(i + 1) % contour.length];
      if (ay !== by) edges.push([ax * scale, ay * scale, bx * scale, by * scale]);
    }
  }
  const xs = [];
  for (let py = 0; py < size; py++) {
    for (let k = 0; k < SUB_ROWS; k++) {
      const sy = py + (k + 0.5) / SUB_ROWS;
      xs.length = 0;
      for (const [ax, ay, bx, by] of edges) {
        if ((sy >= ay && sy < by) || (sy >= by && sy < ay)) xs.push(ax + ((sy - ay) * (bx - ax)) / (by - ay));
      }
      xs.sort((a, b) => a - b);
      for (let i = 0; i + 1 < xs.length; i += 2) {
        const x0 = Math.max(0, xs[i]);
        const x1 = Math.min(size, xs[i + 1]);
        for (let px = Math.floor(x0); px < x1; px++) {
          const overlap = Math.min(x1, px + 1) - Math.max(x0, px);
          if (overlap > 0) cov[py * size + px] += overlap / SUB_ROWS;
        }
      }
    }
  }
  return cov;
}

export function renderLogo(size) {
  const scale = size / GRID;
  const acc = new Float32Array(size * size * 4); // premultiplied RGBA, 0..1
  for (const { contours, paint } of logoShapes()) {
    const cov = coverage(contours, size, scale);
    for (let i = 0; i < size * size; i++) {
      if (cov[i] <= 0) continue;
      const px = i % size;
      const py = (i - px) / size;
      const [r, g, b, a] = paint((px + 0.5) / scale, (py + 0.5) / scale);
      const alpha = Math.min(1, cov[i]) * a;
      const keep = 1 - alpha;
      const o = i * 4;
      acc[o] = (r / 255) * alpha + acc[o] * keep;
      acc[o + 1] = (g / 255) * alpha + acc[o + 1] * keep;
      acc[o + 2] = (b / 255) * alpha + acc[o + 2] * keep;
      acc[o + 3] = alpha + acc[o + 3] * keep;
    }
  }
  const rgba = new Uint8Array(size * size * 4);
  for (let i = 0; i < size * size; i++) {
    const o = i * 4;
    const a = acc[o + 3];
    rgba[o + 3] = Math.round(a * 255);
    for (let c = 0; c < 3; c++) rgba[o + c] = a > 0 ? Math.round(Math.min(1, acc[o + c] / a) * 255) : 0;
  }
  return rgba;
}

// ── PNG ──

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'latin1');
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

export function encodePng(rgba, width, height) {
  const stride = width * 4;
  const raw = Buffer.alloc((stride + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (stride + 1)] = 0; // filter: none
    Buffer.from(rgba.buffer, rgba.byteOffset + y * stride, stride).copy(raw, y * (stride + 1) + 1);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 6; // colour type: RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

export const logoPng = (size = 1024) => encodePng(renderLogo(size), size, size);

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [out, size = '1024'] = process.argv.slice(2);
  if (!out) {
    console.error('usage: node tools/logo.js OUT.png [SIZE]');
    process.exit(2);
  }
  writeFileSync(out, logoPng(Number(size)));
}
