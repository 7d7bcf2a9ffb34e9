// Notifications of the main page: a stack of at most four toasts at the top centre,
// plus the two rules the page applies to its native calls (describeError, optimistic).

const MAX_TOASTS = 4;
const LEAVE_FALLBACK_MS = 220;
const SVG_OPEN = '<svg viewBox="0 0 24 24" width="18" height="18" fill="currentColor" aria-hidden="true" focusable="false"><path fill-rule="evenodd" d="';
const SVG_CLOSE = '"/></svg>';
const DISC = 'M12 2a10 10 0 1 0 0 20a10 10 0 1 0 0-20z';

const OUTCOMES = {
  success: {
    durationMs: 3000, sr: 'Success.', role: 'status', live: 'polite',
    icon: `${DISC}M10.4 16.4 5.9 11.9l1.5-1.5 3 3 6.2-6.2 1.5 1.5z`,
  },
  info: {
    durationMs: 4000, sr: 'Information.', role: 'status', live: 'polite',
    icon: `${DISC}M10.9 10.5h2.2v7h-2.2zM12 5.8a1.4 1.4 0 1 0 0 2.8a1.4 1.4 0 1 0 0-2.8z`,
  },
  warning: {
    durationMs: 5000, sr: 'Warning.', role: 'status', live: 'polite',
    icon: 'M10.3 3.2a2 2 0 0 1 3.4 0l8.5 14.6a2 2 0 0 1-1.7 3H3.5a2 2 0 0 1-1.7-3z'
      + 'M10.9 8.5h2.2v6h-2.2zM12 15.9a1.3 1.3 0 1 0 0 2.6a1.3 1.3 0 1 0 0-2.6z',
  },
  error: {
    durationMs: 6000, sr: 'Error.', role: 'alert', live: 'assertive',
    icon: `${DISC}M10.9 6.5h2.2v7.5h-2.2zM12 15.4a1.4 1.4 0 1 0 0 2.8a1.4 1.4 0 1 0 0-2.8z`,
  },
};

const GENERIC_ERROR = 'Something went wrong. Please try again.';
const NETWORK_ERROR = 'The network request failed. Check the connection and try again.';
const NETWORK_WORDS = /network|connection refused|dns|offline|unreachable|failed to lookup/i;
const MAX_ERROR_LENGTH = 160;

export function describeError(value) {
  let text;
  if (typeof value === 'string') text = value;
  else if (value === null || value === undefined) text = '';
  else if (value instanceof Error || (typeof DOMException !== 'undefined' && value instanceof DOMException)) text = value.message;
  else text = String(value);

  text = text.split('\n', 1)[0].replace(/^error:\s*/i, '').trim();
  if (text === '') return GENERIC_ERROR;
  if (NETWORK_WORDS.test(text)) return NETWORK_ERROR;
  if (text.length > MAX_ERROR_LENGTH) return `${text.slice(0, MAX_ERROR_LENGTH - 3).trimEnd()}…`;
  return text;
}

let nextId = 1;
const byId = new Map();
const byText = new Map();

function stackElement() {
  let stack = document.getElementById('toast-stack');
  if (!stack) {
    stack = document.createElement('div');
    stack.id = 'toast-stack';
    stack.className = 'toast-stack';
    stack.setAttribute('role', 'region');
    stack.setAttribute('aria-label', 'Notifications');
    document.body.appendChild(stack);
  }
  return stack;
}

function paint(el, outcome, text) {
  const o = OUTCOMES[outcome];
  el.dataset.outcome = outcome;
  el.setAttribute('role', o.role);
  el.setAttribute('aria-live', o.live);
  el.querySelector('.toast-icon').innerHTML = SVG_OPEN + o.icon + SVG_CLOSE;
  el.querySelector('.toast-sr').textContent = o.sr;
  el.querySelector('.toast-message').textContent = text;
}

function buildElement() {
  const el = document.createElement('div');
  el.className = 'toast';
  el.tabIndex = 0;
  const icon = document.createElement('span');
  icon.className = 'toast-icon';
  icon.setAttribute('aria-hidden', 'true');
  const body = document.createElement('div');
  body.className = 'toast-body';
  const sr = document.createElement('span');
  sr.className = 'toast-sr';
  const message = document.createElement('p');
  message.className = 'toast-message';
  body.append(sr, message);
  el.append(icon, body);
  return el;
}

function startTimer(rec) {
  clearTimeout(rec.timer);
  rec.timer = rec.hovered ? null : setTimeout(() => dismiss(rec.id), rec.durationMs);
}

function forget(rec) {
  clearTimeout(rec.timer);
  rec.timer = null;
  byId.delete(rec.id);
  for (const [text, r] of byText) if (r === rec) byText.delete(text);
}

function pulse(el) {
  el.classList.remove('toast-pulse');
  void el.offsetWidth; // restart the animation
  el.classList.add('toast-pulse');
}

function show(outcome, message, options = {}) {
  if (!OUTCOMES[outcome]) throw new Error(`unknown outcome ${outcome}`);
  const text = String(message ?? '').trim();
  const durationMs = options.durationMs ?? OUTCOMES[outcome].durationMs;

  const existing = byText.get(text);
  if (existing) {
    paint(existing.el, outcome, text);
    existing.outcome = outcome;
    existing.durationMs = durationMs;
    startTimer(existing);
    pulse(existing.el);
    return existing.id;
  }

  const el = buildElement();
  paint(el, outcome, text);
  const rec = { id: nextId++, el, outcome, durationMs, timer: null, hovered: false };

  if (options.action) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'toast-action';
    button.textContent = options.action.label;
    button.addEventListener('click', (e) => {
      e.stopPropagation();
      dismiss(rec.id);
      options.action.run();
    });
    el.appendChild(button);
  }

  el.addEventListener('click', () => dismiss(rec.id));
  el.addEventListener('keydown', (e) => {
    // The action button answers its own keys (its click runs the action).
    if (e.target !== el) return;
    if (e.key === 'Escape' || e.key === 'Enter' || e.key === ' ' || e.key === 'Spacebar') {
      e.preventDefault();
      dismiss(rec.id);
    }
  });
  el.addEventListener('pointerenter', () => {
    rec.hovered = true;
    clearTimeout(rec.timer);
    rec.timer = null;
  });
  el.addEventListener('pointerleave', () => {
    rec.hovered = false;
    if (byId.get(rec.id) === rec) startTimer(rec);
  });

  const stack = stackElement();
  stack.appendChild(el);
  byId.set(rec.id, rec);
  byText.set(text, rec);

  while (stack.children.length > MAX_TOASTS) {
    const oldest = stack.firstElementChild;
    const live = [...byId.values()].find((r) => r.el === oldest);
    if (live) forget(live);
    oldest.remove();
  }

  startTimer(rec);
  return rec.id;
}

function dismiss(id) {
  const rec = byId.get(id);
  if (!rec) return;
  forget(rec);
  const { el } = rec;
  el.dataset.leaving = 'true';
  el.classList.add('toast-leaving');
  let fallback = null;
  const remove = () => {
    clearTimeout(fallback);
    el.removeEventListener('animationend', onEnd);
    el.remove();
  };
  const onEnd = (e) => {
    if (e.target === el) remove();
  };
  el.addEventListener('animationend', onEnd);
  fallback = setTimeout(remove, LEAVE_FALLBACK_MS);
}

async function optimistic({ message, action, run, rollback }) {
  const id = show('success', message, action ? { action } : {});
  try {
    return await run();
  } catch (err) {
    dismiss(id);
    show('error', describeError(err));
    if (rollback) await rollback();
    return undefined;
  }
}

export const toasts = {
  show,
  success: (message, options) => show('success', message, options),
  info: (message, options) => show('info', message, options),
  warning: (message, options) => show('warning', message, options),
  error: (message, options) => show('error', message, options),
  dismiss,
  describeError,
  optimistic,
};
