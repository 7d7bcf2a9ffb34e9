import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';

let toasts;

beforeEach(async () => {
  vi.useFakeTimers();
  document.body.innerHTML = '';
  vi.resetModules();
  ({ toasts } = await import('../../src/toast.js'));
});

afterEach(() => {
  vi.useRealTimers();
});

const stack = () => document.getElementById('toast-stack');
const elements = () => [...stack().children];
const messages = () => elements().map((el) => el.querySelector('.toast-message').textContent);

describe('describeError', () => {
  const generic = 'Something went wrong. Please try again.';
  const network = 'The network request failed. Check the connection and try again.';
  const c160 = 'x'.repeat(160);
  const c161 = 'y'.repeat(161);
  const spaced161 = `${'w'.repeat(155)}  ${'v'.repeat(4)}`; // 157th character is a space

  it.each([
    ['a text unchanged', 'Unknown model', 'Unknown model'],
    ['an Error object: its message', new Error('Could not load base.en: bad magic'), 'Could not load base.en: bad magic'],
    ['the first line only', 'Recording error: device lost\nat stream.rs:12\nmore', 'Recording error: device lost'],
    ['a leading "error:" dropped', 'error: disk full', 'disk full'],
    ['"ERROR:" in capitals dropped', 'ERROR:   disk full', 'disk full'],
    ['"Error:" in mixed case dropped', 'eRrOr:disk full', 'disk full'],
    ['"error:" only at the start', 'Paste error: no focus', 'Paste error: no focus'],
    ['surrounding white space trimmed', '   spaced out  ', 'spaced out'],
    ['a refused connection', 'Download failed: Connection refused (os error 61)', network],
    ['the word network', 'NETWORK down', network],
    ['a DNS failure', 'failed to lookup address information', network],
    ['offline', 'The Internet connection appears to be Offline.', network],
    ['unreachable host', 'host unreachable', network],
    ['a network word on a later line is ignored', 'Download error: timeout\nnetwork', 'Download error: timeout'],
    ['exactly 160 characters unchanged', c160, c160],
    ['161 characters cut to 157 and an ellipsis', c161, `${'y'.repeat(157)}…`],
    ['the cut drops trailing white space', spaced161, `${'w'.repeat(155)}…`],
    ['the network rule before the length cap', `${'n'.repeat(200)} network`, network],
    ['an empty text', '', generic],
    ['white space only', '  \n', generic],
    ['"error:" and nothing else', 'Error:', generic],
    ['null', null, generic],
    ['undefined', undefined, generic],
    ['a number in its text form', 42, '42'],
  ])('%s', (_name, input, expected) => {
    expect(toasts.describeError(input)).toBe(expected);
  });

  it('counts length in UTF-16 code units', () => {
    const astral = '😀'.repeat(81); // 162 code units
    const out = toasts.describeError(astral);
    expect(out.endsWith('…')).toBe(true);
    expect(out.length).toBe(158);
  });
});

describe('toast stack', () => {
  it('builds an accessible toast per outcome with its default duration', () => {
    const cases = [
      ['success', 'Success.', 'status', 'polite', 3000],
      ['info', 'Information.', 'status', 'polite', 4000],
      ['warning', 'Warning.', 'status', 'polite', 5000],
      ['error', 'Error.', 'alert', 'assertive', 6000],
    ];
    for (const [outcome, prefix, role, live, duration] of cases) {
      document.body.innerHTML = '';
      const id = toasts[outcome](`  ${outcome} text <b>not markup</b> `);
      const el = stack().firstElementChild;
      expect(el.className).toBe('toast');
      expect(el.tabIndex).toBe(0);
      expect(el.dataset.outcome).toBe(outcome);
      expect(el.getAttribute('role')).toBe(role);
      expect(el.getAttribute('aria-live')).toBe(live);
      expect(el.querySelector('.toast-icon').getAttribute('aria-hidden')).toBe('true');
      expect(el.querySelector('.toast-sr').textContent).toBe(prefix);
      expect(el.querySelector('.toast-message').textContent).toBe(`${outcome} text <b>not markup</b>`);
      expect(el.querySelector('b')).toBeNull();
      vi.advanceTimersByTime(duration - 1);
      expect(el.dataset.leaving).toBeUndefined();
      vi.advanceTimersByTime(1);
      expect(el.dataset.leaving).toBe('true');
      expect(el.classList.contains('toast-leaving')).toBe(true);
      vi.advanceTimersByTime(220);
      expect(el.isConnected).toBe(false);
      toasts.dismiss(id); // already gone: ignored
    }
    const region = stack();
    expect(region.getAttribute('role')).toBe('region');
    expect(region.getAttribute('aria-label')).toBe('Notifications');
  });

  it('holds at most four elements; a fifth removes the oldest at once', () => {
    const ids = ['one', 'two', 'three', 'four'].map((t) => toasts.info(t));
    expect(messages()).toEqual(['one', 'two', 'three', 'four']);
    const oldest = elements()[0];
    toasts.info('five');
    expect(messages()).toEqual(['two', 'three', 'four', 'five']);
    expect(oldest.isConnected).toBe(false);
    expect(oldest.dataset.leaving).toBeUndefined(); // no exit animation
    // The pushed-out toast is gone from the lookups: its text makes a new toast.
    const again = toasts.info('one');
    expect(again).not.toBe(ids[0]);
    expect(elements()).toHaveLength(4);
  });

  it('counts leaving toasts towards the limit and drops them first', () => {
    const first = toasts.info('a');
    toasts.info('b');
    toasts.info('c');
    toasts.info('d');
    toasts.dismiss(first);
    expect(elements()).toHaveLength(4);
    toasts.info('e');
    expect(messages()).toEqual(['b', 'c', 'd', 'e']);
  });

  it('reuses a live toast with the same text: same id, new outcome, restarted timer, pulse', () => {
    const id = toasts.error('Disk full');
    vi.advanceTimersByTime(5000);
    const again = toasts.warning(' Disk full ');
    expect(again).toBe(id);
    expect(elements()).toHaveLength(1);
    const el = elements()[0];
    expect(el.dataset.outcome).toBe('warning');
    expect(el.getAttribute('role')).toBe('status');
    expect(el.querySelector('.toast-sr').textContent).toBe('Warning.');
    expect(el.classList.contains('toast-pulse')).toBe(true);
    vi.advanceTimersByTime(4999); // the new 5000 ms, counted from the repeat
    expect(el.dataset.leaving).toBeUndefined();
    vi.advanceTimersByTime(1);
    expect(el.dataset.leaving).toBe('true');
  });

  it('does not reuse a toast that is leaving', () => {
    const id = toasts.info('Saved');
    toasts.dismiss(id);
    const next = toasts.info('Saved');
    expect(next).not.toBe(id);
    expect(elements()).toHaveLength(2);
    expect(elements()[1].dataset.leaving).toBeUndefined();
  });

  it('keeps a hovered toast and gives it its full duration again when the pointer leaves', () => {
    toasts.success('Hover me', { durationMs: 1000 });
    const el = elements()[0];
    vi.advanceTimersByTime(900);
    el.dispatchEvent(new Event('pointerenter'));
    vi.advanceTimersByTime(60_000);
    expect(el.dataset.leaving).toBeUndefined();
    // A repeat while hovered does not start the clock either.
    toasts.success('Hover me', { durationMs: 1000 });
    vi.advanceTimersByTime(60_000);
    expect(el.dataset.leaving).toBeUndefined();
    el.dispatchEvent(new Event('pointerleave'));
    vi.advanceTimersByTime(999);
    expect(el.dataset.leaving).toBeUndefined();
    vi.advanceTimersByTime(1);
    expect(el.dataset.leaving).toBe('true');
  });

  it('dismisses on click and on Escape, Enter or Space, and removes the element at animationend', () => {
    for (const trigger of ['click', 'Escape', 'Enter', ' ']) {
      document.body.innerHTML = '';
      toasts.info(`by ${trigger}`);
      const el = elements()[0];
      let prevented = null;
      if (trigger === 'click') el.click();
      else {
        const event = new KeyboardEvent('keydown', { key: trigger, bubbles: true, cancelable: true });
        el.dispatchEvent(event);
        prevented = event.defaultPrevented;
      }
      expect(el.dataset.leaving).toBe('true');
      if (prevented !== null) expect(prevented).toBe(true);
      el.dispatchEvent(new Event('animationend'));
      expect(el.isConnected).toBe(false);
    }
    toasts.info('other key');
    elements()[0].dispatchEvent(new KeyboardEvent('keydown', { key: 'a', bubbles: true }));
    expect(elements()[0].dataset.leaving).toBeUndefined();
  });

  it('runs an action after dismissing its toast, without the click reaching the toast', () => {
    const run = vi.fn();
    const id = toasts.info('Update ready', { action: { label: 'Restart', run } });
    const el = elements()[0];
    const button = el.querySelector('.toast-action');
    expect(button.textContent).toBe('Restart');
    expect(el.lastElementChild).toBe(button);
    button.click();
    expect(run).toHaveBeenCalledTimes(1);
    expect(el.dataset.leaving).toBe('true');
    toasts.dismiss(id);
    expect(run).toHaveBeenCalledTimes(1);
  });

  it('keeps the first action when the same text is shown again', () => {
    toasts.info('Twice', { action: { label: 'First', run: () => {} } });
    toasts.info('Twice', { action: { label: 'Second', run: () => {} } });
    const buttons = elements()[0].querySelectorAll('.toast-action');
    expect([...buttons].map((b) => b.textContent)).toEqual(['First']);
  });

  it('ignores dismiss of ids that were never shown or already dismissed', () => {
    const id = toasts.info('Only one');
    toasts.dismiss(999);
    toasts.dismiss(undefined);
    expect(elements()[0].dataset.leaving).toBeUndefined();
    toasts.dismiss(id);
    toasts.dismiss(id);
    expect(elements()).toHaveLength(1);
  });

  it('numbers toasts from 1 upward and never reuses an id', () => {
    const a = toasts.info('a');
    const b = toasts.info('b');
    toasts.dismiss(a);
    vi.advanceTimersByTime(300);
    const c = toasts.info('a');
    expect([a, b, c]).toEqual([1, 2, 3]);
  });
});

describe('optimistic', () => {
  it('shows the success toast before calling and keeps it when the call succeeds', async () => {
    const seen = [];
    const result = await toasts.optimistic({
      message: 'Language: English',
      run: async () => {
        seen.push(messages());
        return 'ok';
      },
    });
    expect(seen).toEqual([['Language: English']]);
    expect(result).toBe('ok');
    const el = elements()[0];
    expect(el.dataset.outcome).toBe('success');
    expect(el.dataset.leaving).toBeUndefined();
  });

  it('on failure dismisses the success toast, shows the error, then rolls back; nothing reaches the caller', async () => {
    const order = [];
    const result = await toasts.optimistic({
      message: 'Microphone: USB Mic',
      run: () => Promise.reject(new Error('error: Could not write settings.json\ndetails')),
      rollback: async () => {
        const [success, error] = elements();
        order.push(['rollback', success.dataset.leaving, error.dataset.outcome, error.textContent]);
      },
    });
    expect(result).toBeUndefined();
    expect(order).toHaveLength(1);
    const [, leaving, outcome, text] = order[0];
    expect(leaving).toBe('true');
    expect(outcome).toBe('error');
    expect(text).toContain('Could not write settings.json');
    expect(text).not.toContain('details');
  });

  it('also takes a synchronous throw of run as a failure', async () => {
    await expect(toasts.optimistic({ message: 'x', run: () => { throw 'boom'; } })).resolves.toBeUndefined();
    expect(messages()).toContain('boom');
  });

  it('lets a failing rollback propagate after the error toast', async () => {
    const attempt = toasts.optimistic({
      message: 'Using Whisper tiny',
      run: () => Promise.reject('Unknown model'),
      rollback: () => Promise.reject(new Error('rollback broke')),
    });
    await expect(attempt).rejects.toThrow('rollback broke');
    expect(messages()).toContain('Unknown model');
  });
});
