// Runs the built pages in Debian's Chromium with the scripted bridge in place of the
// native shell. The pages are served from the build output through request
// interception, so no server runs and no request leaves the browser.
import { chromium } from 'playwright-core';
import { readFile, mkdir } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { dirname, join, resolve, extname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { installScriptedBridge } from '../scripted-bridge.js';

const WEB_DIR = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const DIST = resolve(process.env.QV_WEB_DIST || join(WEB_DIR, 'dist'));
export const SHOTS = resolve(process.env.QV_WEB_SCREENSHOTS || join(DIST, '..', 'screenshots'));
const ORIGIN = 'http://quorraveline.test';
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

export const WINDOWS = {
  main: { file: 'index.html', viewport: { width: 460, height: 620 } },
  floating: { file: 'floating.html', viewport: { width: 260, height: 54 } },
  help: { file: 'help.html', viewport: { width: 780, height: 820 } },
};

export async function launch() {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error(`no built pages in ${DIST}: run the build first`);
  return chromium.launch({
    executablePath: process.env.QV_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--host-resolver-rules=MAP * ~NOTFOUND',
    ],
  });
}

// Opens one window's page with the scripted bridge answering by `rules`. Returns the
// page and `requested`, the paths the page asked for.
export async function open(browser, windowName, { rules = {}, deviceScaleFactor = 1, reducedMotion = 'no-preference' } = {}) {
  const { file, viewport } = WINDOWS[windowName];
  const context = await browser.newContext({ viewport, deviceScaleFactor, reducedMotion });
  const requested = [];
  const errors = [];
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) return route.abort();
    requested.push(url.pathname);
    const path = join(DIST, url.pathname);
    if (!path.startsWith(DIST + '/') || !existsSync(path)) return route.fulfill({ status: 404, body: 'not found' });
    return route.fulfill({
      status: 200,
      contentType: TYPES[extname(path)] || 'application/octet-stream',
      body: await readFile(path),
    });
  });
  await context.addInitScript(`(${installScriptedBridge.toString()})(window, ${JSON.stringify(rules)});`);
  const page = await context.newPage();
  page.on('pageerror', (err) => errors.push(err));
  page.on('console', (msg) => {
    if (msg.type() === 'error') errors.push(new Error(msg.text()));
  });
  await page.goto(`${ORIGIN}/${file}`);
  return { page, context, requested, errors };
}

export async function screenshot(page, name, options = {}) {
  await mkdir(SHOTS, { recursive: true });
  const path = join(SHOTS, `${name}.png`);
  await page.screenshot({ path, ...options });
  return path;
}

// Helpers that run the scripted bridge inside the page.
export const scripted = {
  commands: (page) => page.evaluate(() => window.__scripted.commands()),
  listened: (page) => page.evaluate(() => window.__scripted.listened()),
  calls: (page) => page.evaluate(() => window.__scripted.calls.map(({ cmd, args }) => ({ cmd, args }))),
  emit: (page, name, payload) => page.evaluate(([n, p]) => window.__scripted.emit(n, p), [name, payload]),
  answer: (page, cmd, value) => page.evaluate(([c, v]) => window.__scripted.answer(c, v), [cmd, value]),
  setRule: (page, cmd, rule) => page.evaluate(([c, r]) => window.__scripted.setRule(c, r), [cmd, rule]),
};
