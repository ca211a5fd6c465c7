// An agent's Markdown as page elements. The text is untrusted: it is parsed
// with raw HTML off and built into elements of a fixed set, never through
// markup; the only address kept is a web link's, which the page opens in
// the user's browser. Fenced code is highlighted by the editor's language
// support. The parser and the languages load the first time they are
// needed, so that they cost the start of the page nothing.
import type { MarkdownIt, Token } from 'markdown-it';
import { h } from '../dom';
import { highlightInto } from './highlight';

// Longer texts are shown as they came: parsing them would hold up the page.
export const MARKDOWN_LIMIT = 100_000;

const ELEMENTS = new Set(['p', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'ul', 'ol', 'li', 'blockquote', 'thead', 'tbody', 'tr', 'th', 'td', 'strong', 'em', 's']);
const ALIGNMENTS = new Set(['left', 'center', 'right']);
const SCHEME = /^([a-z][a-z0-9+.-]*):/i;
// Schemes that run something or carry a document of their own are no links.
const REFUSED_SCHEMES = new Set(['javascript', 'vbscript', 'data', 'file', 'blob', 'filesystem']);

let parser: MarkdownIt | null = null;
let loading: Promise<void> | null = null;

function makeParser(Parser: typeof import('markdown-it').default): MarkdownIt {
  const md = new Parser({ html: false, linkify: true, breaks: true, typographer: false });
  // Only addresses with a scheme become links: "main.rs" stays a file name.
  md.linkify.set({ fuzzyLink: false, fuzzyEmail: false });
  md.validateLink = (url) => {
    const scheme = SCHEME.exec(url.trim())?.[1]?.toLowerCase();
    return scheme === undefined || !REFUSED_SCHEMES.has(scheme);
  };
  return md;
}

export function markdownReady(): boolean {
  return parser !== null;
}

// Resolves once Markdown can be rendered; a failed load is tried again.
export function loadMarkdown(): Promise<void> {
  loading ??= import('markdown-it').then(
    ({ default: Parser }) => {
      parser = makeParser(Parser);
    },
    (error: unknown) => {
      loading = null;
      throw error;
    },
  );
  return loading;
}

// The text as elements; as plain text while the parser loads and for a
// text over the limit.
export function markdownElement(text: string, className = ''): HTMLElement {
  const root = h('div', { class: `markdown ${className}`.trim() });
  if (parser === null || text.length > MARKDOWN_LIMIT) {
    root.classList.add('markdown-plain');
    root.textContent = text;
    if (parser === null) loadMarkdown().catch((error) => console.error('Markdown could not be loaded', error));
    return root;
  }
  build(root, parser.parse(text, {}));
  return root;
}

// The web address a click or key press on a rendered link asks to open.
export function linkOf(event: Event): string | null {
  const target = event.target instanceof Element ? event.target.closest('[data-href]') : null;
  return target?.getAttribute('data-href') ?? null;
}

function isWebAddress(url: string): boolean {
  try {
    const parsed = new URL(url);
    return parsed.protocol === 'https:' || parsed.protocol === 'http:';
  } catch {
    return false;
  }
}

// A link that opens outside the window: no href, so that nothing in the
// page can follow it.
function link(url: string): HTMLElement {
  if (!isWebAddress(url)) return h('span', { class: 'markdown-address' });
  return h('a', { class: 'markdown-link', 'data-href': url, title: url, role: 'link', tabindex: '0' });
}

function attr(token: Token, name: string): string {
  return String(token.attrGet(name) ?? '');
}

function opened(token: Token, parent: HTMLElement): HTMLElement {
  if (token.hidden) return parent;
  if (token.type === 'table_open') {
    const table = h('table', { class: 'table' });
    parent.append(h('div', { class: 'table-wrap' }, table));
    return table;
  }
  let element: HTMLElement;
  if (token.type === 'link_open') {
    element = link(attr(token, 'href'));
  } else if (ELEMENTS.has(token.tag)) {
    element = document.createElement(token.tag);
    const start = Number(attr(token, 'start') || 1);
    if (token.tag === 'ol' && Number.isSafeInteger(start)) element.setAttribute('start', String(start));
    const align = /text-align:\s*(\w+)/.exec(attr(token, 'style'))?.[1];
    if (align !== undefined && ALIGNMENTS.has(align)) element.dataset.align = align;
  } else {
    element = document.createElement('span');
  }
  parent.append(element);
  return element;
}

function codeBlock(code: string, info: string): HTMLElement {
  const text = code.replace(/\n$/, '');
  const element = h('code', {}, text);
  const language = info.trim().split(/\s+/)[0] ?? '';
  if (language !== '') highlightInto(element, text, language);
  return h('pre', { class: 'code-block' }, element);
}

function leaf(parent: HTMLElement, token: Token): void {
  switch (token.type) {
    case 'inline':
      build(parent, token.children ?? []);
      return;
    case 'code_inline':
      parent.append(h('code', {}, token.content));
      return;
    case 'softbreak':
      parent.append('\n');
      return;
    case 'hardbreak':
      parent.append(h('br'));
      return;
    case 'fence':
    case 'code_block':
      parent.append(codeBlock(token.content, token.info));
      return;
    case 'hr':
      parent.append(h('hr'));
      return;
    case 'image': {
      // Pictures are not fetched: their description links to them.
      const address = link(attr(token, 'src'));
      address.append(token.content || attr(token, 'src'));
      parent.append(address);
      return;
    }
    default:
      // Raw HTML (off in the parser) and anything unforeseen is text.
      if (token.content !== '') parent.append(token.content);
  }
}

function build(root: HTMLElement, tokens: readonly Token[]): void {
  const stack: HTMLElement[] = [root];
  for (const token of tokens) {
    const top = stack[stack.length - 1];
    if (token.nesting === 1) stack.push(opened(token, top));
    else if (token.nesting === -1) {
      if (stack.length > 1) stack.pop();
    } else leaf(top, token);
  }
}
