import { describe, it, expect, beforeEach, vi } from 'vitest';
import { pageBody } from './page-fixture.js';

const helpBody = pageBody('help.html');

let search;
const shown = () => [...document.querySelectorAll('#help-body > section')].filter((s) => !s.hidden).map((s) => s.id);
const noResultsShown = () => !document.getElementById('no-results').hidden;
const ALL = ['dictate', 'change-shortcuts', 'models', 'microphone', 'language', 'login', 'updates', 'data', 'troubleshooting', 'shortcuts'];

function type(text) {
  search.value = text;
  search.dispatchEvent(new Event('input', { bubbles: true }));
}

beforeEach(async () => {
  document.body.innerHTML = helpBody;
  vi.resetModules();
  await import('../../src/help.js');
  search = document.getElementById('help-search');
});

describe('help page', () => {
  it('starts with all ten sections, numbered 01 to 10, and the no-results line hidden', () => {
    expect(shown()).toEqual(ALL);
    expect([...document.querySelectorAll('#help-body .num')].map((n) => n.textContent))
      .toEqual(['01', '02', '03', '04', '05', '06', '07', '08', '09', '10']);
    expect(noResultsShown()).toBe(false);
    expect(document.getElementById('no-results').textContent).toBe('Nothing matches that search.');
  });

  it.each([
    ['', ALL],
    ['    ', ALL],
    ['WRONG PLACE', ['troubleshooting']],
    ['Open this guide', ['shortcuts']],
    ['Change the shortcuts', ['dictate', 'change-shortcuts']],
    ['Quit Quorraveline', ['login', 'shortcuts']],
    ['08', ['data']],
    ['  settings.json ', ['data']],
    ['wrong  place', []], // inner white space counts as typed
    ['zebra crossing', []],
  ])('the query %j shows %j', (query, ids) => {
    type(query);
    expect(shown()).toEqual(ids);
    expect(noResultsShown()).toBe(ids.length === 0);
    // The header, the search bar and the footer are never hidden.
    for (const sel of ['.help-header', '.search-bar', '.help-footer']) expect(document.querySelector(sel).hidden).toBe(false);
  });

  it('restores everything when the query is cleared after a miss', () => {
    type('zebra');
    type('');
    expect(shown()).toEqual(ALL);
    expect(noResultsShown()).toBe(false);
  });

  it.each([
    ['Control+F', { ctrlKey: true, key: 'f' }],
    ['Command+F', { metaKey: true, key: 'f' }],
    ['Control+Shift+F', { ctrlKey: true, shiftKey: true, key: 'F' }],
  ])('%s focuses the box and selects its text, suppressing the default', (_name, init) => {
    type('model');
    document.body.focus();
    const event = new KeyboardEvent('keydown', { ...init, bubbles: true, cancelable: true });
    window.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(search);
    expect([search.selectionStart, search.selectionEnd]).toEqual([0, 5]);
  });

  it('leaves a plain F alone', () => {
    const event = new KeyboardEvent('keydown', { key: 'f', bubbles: true, cancelable: true });
    window.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(false);
    expect(document.activeElement).not.toBe(search);
  });

  it('Escape in the box clears it, shows everything and leaves the box', () => {
    search.focus();
    type('zebra');
    search.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(search.value).toBe('');
    expect(shown()).toEqual(ALL);
    expect(noResultsShown()).toBe(false);
    expect(document.activeElement).not.toBe(search);
  });

  it('Escape elsewhere keeps the query and the filter', () => {
    type('updates');
    search.blur();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(search.value).toBe('updates');
    expect(shown()).toEqual(['updates']);
  });
});
