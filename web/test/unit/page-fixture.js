import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const WEB_DIR = join(dirname(fileURLToPath(import.meta.url)), '..', '..');

// The markup between <body> and </body> of one of the pages (index.html, help.html, …),
// to load into the test document.
export function pageBody(file) {
  const html = readFileSync(join(WEB_DIR, file), 'utf8');
  const match = /<body[^>]*>([\s\S]*)<\/body>/i.exec(html);
  if (!match) throw new Error(`${file} has no body`);
  return match[1];
}
