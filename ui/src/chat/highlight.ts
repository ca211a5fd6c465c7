// Code in an agent's answer, coloured by the code editor's language
// support: each language's grammar loads the first time a block names it,
// and the block is coloured once it has.
import type { Language } from '@codemirror/language';
import type * as Lezer from '@lezer/highlight';

// Longer blocks stay plain: colouring them would hold up the page.
const HIGHLIGHT_LIMIT = 50_000;

interface Grammar {
  parser: Language['parser'];
  lezer: typeof Lezer;
}

const found = new Map<string, Grammar | null>();
const finding = new Map<string, Promise<Grammar | null>>();

async function grammarOf(name: string): Promise<Grammar | null> {
  const [{ languages }, { LanguageDescription }, lezer] = await Promise.all([
    import('@codemirror/language-data'),
    import('@codemirror/language'),
    import('@lezer/highlight'),
  ]);
  const description = LanguageDescription.matchLanguageName(languages, name, false);
  if (description === null) return null;
  const support = await description.load();
  return { parser: support.language.parser, lezer };
}

function paint(element: HTMLElement, code: string, grammar: Grammar | null): void {
  // A block redrawn with other text since it was asked for stays as it is.
  if (grammar === null || element.textContent !== code) return;
  const { highlightCode, classHighlighter } = grammar.lezer;
  const pieces: Node[] = [];
  highlightCode(
    code,
    grammar.parser.parse(code),
    classHighlighter,
    (text, classes) => pieces.push(classes === '' ? document.createTextNode(text) : Object.assign(document.createElement('span'), { className: classes, textContent: text })),
    () => pieces.push(document.createTextNode('\n')),
  );
  element.replaceChildren(...pieces);
}

// Colours the block now when its language is loaded, else once it is.
export function highlightInto(element: HTMLElement, code: string, language: string): Promise<void> {
  if (code.length > HIGHLIGHT_LIMIT) return Promise.resolve();
  const name = language.toLowerCase();
  const known = found.get(name);
  if (known !== undefined) {
    paint(element, code, known);
    return Promise.resolve();
  }
  let pending = finding.get(name);
  if (pending === undefined) {
    pending = grammarOf(name).catch((error: unknown) => {
      console.error(`The ${name} grammar could not be loaded`, error);
      return null;
    });
    pending.then((grammar) => found.set(name, grammar));
    finding.set(name, pending);
  }
  return pending.then((grammar) => paint(element, code, grammar));
}
