// The window's style sheets in a test's document, so that its computed
// styles are the page's. (The test document computes no layout and leaves
// var() unresolved.)
import { readFileSync } from 'node:fs';

const SHEETS = ['../kit/tokens.css', '../kit/kit.css', '../styles.css'];

export function loadStyles(): () => void {
  const style = document.createElement('style');
  style.textContent = SHEETS.map((sheet) => readFileSync(new URL(sheet, import.meta.url), 'utf8')).join('\n');
  document.head.append(style);
  return () => style.remove();
}
