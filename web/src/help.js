// The help guide's search: filters the sections as the user types; Ctrl/⌘+F focuses
// the search box and Escape in it clears the search.

// Lower-cased text of a section with runs of white space collapsed, so a phrase that
// wraps across lines in the markup still matches as it reads on screen.
export function sectionText(section) {
  return section.textContent.replace(/\s+/g, ' ').trim().toLowerCase();
}

// Shows the sections whose text contains the query and hides the others; returns the
// number of sections shown.
export function applyFilter(body, noResults, rawQuery) {
  const query = rawQuery.trim().toLowerCase();
  let matches = 0;
  for (const section of body.children) {
    if (section.tagName !== 'SECTION') continue;
    const match = query === '' || sectionText(section).includes(query);
    section.hidden = !match;
    if (match) matches += 1;
  }
  noResults.hidden = matches !== 0;
  return matches;
}

export function startHelpPage() {
  const search = document.getElementById('help-search');
  const noResults = document.getElementById('no-results');
  const body = document.getElementById('help-body');
  const filter = () => applyFilter(body, noResults, search.value);

  search.addEventListener('input', filter);
  window.addEventListener('keydown', (e) => {
    if ((e.metaKey || e.ctrlKey) && (e.key || '').toLowerCase() === 'f') {
      e.preventDefault();
      search.focus();
      search.select();
    } else if (e.key === 'Escape' && document.activeElement === search) {
      search.value = '';
      filter();
      search.blur();
    }
  });
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startHelpPage);
else startHelpPage();
