import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { launch, open, screenshot, scripted, DIST } from './harness.js';
import { healthyMachine } from '../machine.js';

let browser;
const contexts = [];

before(async () => {
  browser = await launch();
});

after(async () => {
  for (const c of contexts) await c.close().catch(() => {});
  await browser?.close();
});

async function openWindow(name, options) {
  const opened = await open(browser, name, options);
  contexts.push(opened.context);
  return opened;
}

const visibleToasts = (page) => page.$$eval('#toast-stack .toast:not([data-leaving])', (els) =>
  els.map((el) => [el.dataset.outcome, el.querySelector('.toast-message').textContent]));

// The 11 files of the page table, as the build wrote them.
function pageTable() {
  const assets = readdirSync(join(DIST, 'assets')).map((f) => `/assets/${f}`);
  return ['/index.html', '/floating.html', '/help.html', '/logo.png', ...assets].sort();
}

describe('build output', () => {
  it('is the page table of 11 files', () => {
    const table = pageTable();
    assert.equal(table.length, 11, table.join('\n'));
    const patterns = [
      /^\/assets\/main-[\w-]+\.js$/, /^\/assets\/main-[\w-]+\.css$/, /^\/assets\/floating-[\w-]+\.js$/,
      /^\/assets\/help-[\w-]+\.js$/, /^\/assets\/help-[\w-]+\.css$/, /^\/assets\/event-[\w-]+\.js$/,
      /^\/assets\/modulepreload-polyfill-[\w-]+\.js$/,
    ];
    for (const p of patterns) assert.equal(table.filter((f) => p.test(f)).length, 1, `one file matches ${p}`);
  });
});

describe('main page', () => {
  it('starts up with its calls in order and asks only for files of the page table', async () => {
    const { page, requested, errors } = await openWindow('main', { rules: healthyMachine() });
    await page.waitForSelector('.model-card');
    await page.waitForFunction(() => document.getElementById('status').classList.contains('ready'));
    assert.deepEqual(await scripted.commands(page), [
      'get_hotkeys', 'get_status', 'list_models', 'autostart:is_enabled', 'list_input_devices', 'get_language',
    ]);
    assert.equal((await scripted.listened(page)).length, 8);
    assert.equal(await page.textContent('#status-text'), 'Ready — hold Control+Option and speak');
    assert.equal(await page.title(), 'Quorraveline');
    const table = pageTable();
    for (const path of requested) assert.ok(table.includes(path), `${path} is in the page table`);
    assert.ok(requested.includes('/logo.png'));
    assert.ok(requested.some((p) => p.startsWith('/assets/event-')));
    assert.deepEqual(errors, []);
    await screenshot(page, 'main');
    await screenshot(page, 'main-full', { fullPage: true });
  });

  it('downloads a model with progress to its end', async () => {
    const { page } = await openWindow('main', { rules: healthyMachine() });
    await page.waitForSelector('.model-card[data-id="small"] .model-btn.dl');
    await page.click('.model-card[data-id="small"] .model-btn.dl');
    assert.ok(await page.isVisible('#model-progress'));
    assert.equal(await page.textContent('#model-progress-text'), 'Downloading Whisper small (multilingual)…');

    await scripted.emit(page, 'model-download-progress', { id: 'small', pct: 64 });
    assert.equal(await page.textContent('#model-progress-text'), 'Downloading Whisper small (multilingual)… 64%');
    // The bar is 64 % of its track once its width transition has run.
    await page.waitForFunction(() => {
      const bar = document.getElementById('model-progress-bar').getBoundingClientRect().width;
      const track = document.querySelector('.progress').getBoundingClientRect().width;
      return Math.abs(bar / track - 0.64) < 0.01;
    });
    await screenshot(page, 'main-download');

    const downloaded = healthyMachine().list_models.value.map((m) => (m.id === 'small' ? { ...m, downloaded: true } : m));
    await scripted.setRule(page, 'list_models', { value: downloaded });
    await scripted.emit(page, 'model-download-progress', { id: 'small', pct: 100 });
    assert.equal(await page.isVisible('#model-progress'), false);
    await page.waitForSelector('.model-card[data-id="small"] .model-btn.use');
    await scripted.answer(page, 'download_model', null);
    await page.waitForSelector('#toast-stack .toast[data-outcome="success"]');
    const successes = (await visibleToasts(page)).filter(([o]) => o === 'success');
    assert.deepEqual(successes, [['success', 'Whisper small (multilingual) downloaded']]);
  });

  // The last progress event can come while the file's end is still arriving: the list it
  // reads still finds the model missing, and only the command's answer says the file is in place.
  it('shows a download as installed when the list read at 100 % came too early', async () => {
    const { page, errors } = await openWindow('main', { rules: healthyMachine() });
    const card = '.model-card[data-id="small"]';
    await page.waitForSelector(`${card} .model-btn.dl`);
    await page.click(`${card} .model-btn.dl`);
    await page.$eval(card, (el) => { el.dataset.before = ''; });
    await scripted.emit(page, 'model-download-progress', { id: 'small', pct: 100 });
    // The list read at 100 % has drawn the cards again, still without the file.
    await page.waitForSelector(`${card}:not([data-before])`);
    assert.equal(await page.textContent(`${card} .badge`), 'Not installed');
    assert.equal(await page.isVisible('#model-progress'), false);

    const downloaded = healthyMachine().list_models.value.map((m) => (m.id === 'small' ? { ...m, downloaded: true } : m));
    await scripted.setRule(page, 'list_models', { value: downloaded });
    await scripted.answer(page, 'download_model', null);
    await page.waitForSelector(`${card} .model-btn.use`);
    assert.equal(await page.textContent(`${card} .badge`), 'Downloaded');
    assert.equal(await page.textContent(`${card} .model-foot`), 'Use');
    const successes = (await visibleToasts(page)).filter(([o]) => o === 'success');
    assert.deepEqual(successes, [['success', 'Whisper small (multilingual) downloaded']]);
    assert.deepEqual(errors, []);
  });

  it('rolls back a refused language change', async () => {
    const rules = healthyMachine({
      get_language: { value: 'en' },
      select_language: { error: 'Could not write settings: Permission denied (os error 13)' },
    });
    const { page } = await openWindow('main', { rules });
    await page.waitForFunction(() => document.getElementById('language').value === 'en');
    await page.selectOption('#language', 'es');
    await page.waitForFunction(() => document.querySelector('#toast-stack .toast[data-outcome="error"]'));
    await page.waitForFunction(() => document.getElementById('language').value === 'en');
    assert.deepEqual((await scripted.commands(page)).slice(6), ['select_language', 'get_language']);
    assert.deepEqual(await visibleToasts(page), [['error', 'Could not write settings: Permission denied (os error 13)']]);
  });

  it('saves a captured F14 and shows its warning below the success', async () => {
    const { page } = await openWindow('main', { rules: healthyMachine({ start_hotkey_capture: { value: null } }) });
    await page.waitForSelector('#hold-field .keycap');
    await page.click('#hold-change');
    await page.waitForSelector('#hold-field.live');
    assert.equal(await page.textContent('#hold-change'), 'Cancel');
    assert.equal(await page.isDisabled('#toggle-change'), true);
    assert.equal(await page.isVisible('#toggle-off'), false);
    await screenshot(page, 'main-capture');

    const warning = 'macOS also uses this key to change display brightness. Turn that off in System Settings › Keyboard › Keyboard Shortcuts › Display, or pick F13 or F16–F19.';
    await scripted.emit(page, 'hotkey-capture', {
      kind: 'hold', result: 'saved', reason: null, warning, hotkeys: { hold: ['f14'], toggle: 'shift' },
    });
    await page.waitForFunction(() => document.getElementById('status-text').textContent.includes('F14'));
    assert.equal(await page.getAttribute('#hold-field', 'aria-label'), 'Hold to talk: F14');
    assert.deepEqual(await visibleToasts(page), [['success', 'Hold to talk is now F14'], ['warning', warning]]);
    // The warning sits below the success notification.
    const [first, second] = await page.$$eval('#toast-stack .toast', (els) => els.map((el) => el.getBoundingClientRect().top));
    assert.ok(second > first);
    await screenshot(page, 'main-toasts');
  });

  // The native side ends a capture on the next key's way down. That key must not also
  // press the button that has the focus (Space clicks on its way up, Enter on its way
  // down), whether the page hears of the end before the key reaches it or after.
  it('a key that ends a capture does not press the capture button', async () => {
    const { page } = await openWindow('main', { rules: healthyMachine({ start_hotkey_capture: { value: null } }) });
    await page.waitForSelector('#hold-field .keycap');
    const starts = async () => (await scripted.commands(page)).filter((c) => c === 'start_hotkey_capture').length;
    const cancelled = () => scripted.emit(page, 'hotkey-capture', {
      kind: 'hold', result: 'cancelled', reason: null, warning: null, hotkeys: { hold: ['control', 'option'], toggle: 'shift' },
    });
    const scrolled = () => page.evaluate(() => window.scrollY);

    await page.focus('#hold-change');
    await page.keyboard.press('Space');
    await page.waitForSelector('#hold-field.live');
    assert.equal(await starts(), 1);
    const top = await scrolled();
    // The end is heard between the key's way down and its way up.
    await page.keyboard.down('Space');
    await cancelled();
    await page.keyboard.up('Space');
    await page.waitForSelector('#hold-field:not(.live)');

    // Tab leads back to the button; Enter starts a capture again.
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'hold-change');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#hold-field.live');
    assert.equal(await starts(), 2);
    // The end is heard before the key arrives.
    await cancelled();
    await page.keyboard.press('Space');
    await page.keyboard.press('Enter');

    // Whatever the keys set going has reached the bridge by the time a later call does.
    await page.evaluate(() => window.webkit.messageHandlers.quorraveline.postMessage(JSON.stringify({ cmd: 'get_hotkeys', args: {} })));
    assert.equal(await starts(), 2);
    assert.equal(await page.isVisible('#hold-field.live'), false);
    assert.equal(await page.textContent('#hold-change'), 'Change');
    assert.equal(await scrolled(), top);
  });
});

describe('overlay page', () => {
  // Alpha of the wave canvas at one point of the drawing buffer.
  const alphaAt = (page, x, y) => page.$eval('#wave', (c, [px, py]) => c.getContext('2d').getImageData(px, py, 1, 1).data[3], [x, y]);

  it('records at load, switches between "rec" and "trans", and draws the level', async () => {
    const { page, errors } = await openWindow('floating', { deviceScaleFactor: 2 });
    assert.equal(await page.textContent('#text'), 'Recording…');
    assert.equal(await page.getAttribute('#pill', 'class'), 'pill rec');
    assert.deepEqual(await page.$eval('#wave', (c) => [c.width, c.height]), [124, 40]);
    assert.deepEqual((await scripted.listened(page)).sort(), ['audio-level', 'overlay-state']);
    // Silence: a thin band through the middle, nothing near the top.
    assert.ok((await alphaAt(page, 120, 20)) > 0);
    assert.equal(await alphaAt(page, 120, 4), 0);

    for (const level of [0.2, 0.5, 0.9, 0.6, 0.3, 0.8, 0.4, 0.7, 0.35, 0.6]) {
      await scripted.emit(page, 'audio-level', { level });
      await page.waitForTimeout(33);
    }
    await screenshot(page, 'overlay-rec', { omitBackground: true });
    // The wave eases towards the level frame by frame; a loaded machine
    // draws fewer frames, so keep the level up until the column is full.
    let top = 0;
    for (let i = 0; i < 300 && top <= 200; i++) {
      await scripted.emit(page, 'audio-level', { level: 1 });
      await page.waitForTimeout(33);
      top = await alphaAt(page, 122, 4);
    }
    assert.ok(top > 200, 'a loud level fills the newest column');

    await scripted.emit(page, 'overlay-state', { kind: 'trans', label: 'Transcribing…' });
    assert.equal(await page.textContent('#text'), 'Transcribing…');
    assert.equal(await page.getAttribute('#pill', 'class'), 'pill trans');
    assert.equal(await page.isVisible('#wave'), false);
    const background = await page.$eval('#pill', (el) => getComputedStyle(el).backgroundImage);
    assert.match(background, /linear-gradient\(135deg, rgb\(59, 130, 246\), rgb\(139, 92, 246\)\)/);
    await screenshot(page, 'overlay-trans', { omitBackground: true });

    await scripted.emit(page, 'overlay-state', { kind: 'other', label: 'Something else' });
    assert.equal(await page.getAttribute('#pill', 'class'), 'pill other');
    assert.equal(await page.$eval('#pill', (el) => getComputedStyle(el).backgroundImage), 'none');
    assert.equal(await page.isVisible('#wave'), false);

    await scripted.emit(page, 'overlay-state', { kind: 'rec', label: 'Recording…' });
    assert.equal(await page.isVisible('#wave'), true);
    assert.equal(await alphaAt(page, 122, 4), 0, 'a new recording starts from a flat line');
    assert.deepEqual(errors, []);
  });

  it('holds the dot still under reduced motion', async () => {
    const { page } = await openWindow('floating', { reducedMotion: 'reduce' });
    assert.equal(await page.$eval('.dot', (el) => getComputedStyle(el).animationName), 'none');
  });
});

describe('help page', () => {
  const shownSections = (page) => page.$$eval('#help-body > section', (els) => els.filter((s) => !s.hidden).map((s) => s.id));

  it('filters as the user types, focuses with Control+F and clears with Escape', async () => {
    const { page, errors } = await openWindow('help');
    assert.equal(await page.title(), 'Quorraveline Help');
    assert.equal((await shownSections(page)).length, 10);
    await screenshot(page, 'help');

    await page.fill('#help-search', 'WRONG PLACE');
    assert.deepEqual(await shownSections(page), ['troubleshooting']);
    await screenshot(page, 'help-filtered');
    await page.fill('#help-search', 'no such words anywhere');
    assert.deepEqual(await shownSections(page), []);
    assert.equal(await page.isVisible('#no-results'), true);
    assert.equal(await page.isVisible('.search-bar'), true);

    await page.click('h1');
    await page.keyboard.press('Control+F');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'help-search');
    assert.equal(await page.evaluate(() => window.getSelection().toString() || document.activeElement.value.slice(
      document.activeElement.selectionStart, document.activeElement.selectionEnd)), 'no such words anywhere');

    await page.keyboard.press('Escape');
    assert.equal(await page.inputValue('#help-search'), '');
    assert.equal((await shownSections(page)).length, 10);
    assert.equal(await page.isVisible('#no-results'), false);
    assert.notEqual(await page.evaluate(() => document.activeElement.id), 'help-search');

    // The help page talks to nobody.
    assert.deepEqual(await scripted.calls(page), []);
    assert.deepEqual(errors, []);
  });

  it('keeps the search bar at the top while the guide scrolls', async () => {
    const { page } = await openWindow('help');
    await page.evaluate(() => document.getElementById('shortcuts').scrollIntoView());
    const top = await page.$eval('.search-bar', (el) => el.getBoundingClientRect().top);
    assert.equal(top, 0);
    await screenshot(page, 'help-scrolled');
  });
});
