// The window's building blocks around the controls: page headers, sections,
// settings rows, toolbars, cards, lists with row actions, badges, empty
// states, progress lines, inline errors and tables.
import { h } from '../dom';
import { classes, spinner } from './controls';
import { CircleAlert, icon, type IconNode } from './icons';

// A row of a navigation list: an icon and a title.
export function navItem(node: IconNode, title: string, attrs: Record<string, string | undefined>, run: () => void): HTMLButtonElement {
  return h('button', { type: 'button', class: 'nav-item', ...attrs, onclick: run }, icon(node), h('span', { class: 'nav-item-label' }, title));
}

export type Part = Node | string | null | undefined | false;

function parts(list: readonly Part[]): Array<Node | string> {
  return list.filter((part): part is Node | string => part !== null && part !== undefined && part !== false && part !== '');
}

export interface HeaderOptions {
  title: string;
  description?: string | null;
  actions?: Part[];
  // The heading's level: 1 for a view, 2 for a settings category.
  level?: 1 | 2;
  class?: string;
}

export function pageHeader(options: HeaderOptions): HTMLElement {
  const heading = h(options.level === 2 ? 'h2' : 'h1', { class: 'page-title' }, options.title);
  return h(
    'header',
    { class: classes('page-header', options.class) },
    h('div', { class: 'page-heading' }, heading, options.description ? h('p', { class: 'hint page-description' }, options.description) : null),
    options.actions && parts(options.actions).length > 0 ? toolbar(...options.actions) : null,
  );
}

// A view's page: its header, then its sections, in the width a page reads best at.
export function page(header: HTMLElement | null, ...children: Part[]): HTMLElement {
  return h('div', { class: 'page' }, header, ...parts(children));
}

export interface SectionHead {
  title: string;
  description?: string | null;
  actions?: Part[];
  class?: string;
}

export function section(head: string | SectionHead, ...children: Part[]): HTMLElement {
  const options: SectionHead = typeof head === 'string' ? { title: head } : head;
  const actions = options.actions ? parts(options.actions) : [];
  return h(
    'section',
    { class: classes('section', options.class) },
    h(
      'div',
      { class: 'section-head' },
      h('div', { class: 'section-heading' }, h('h3', { class: 'section-title' }, options.title), options.description ? h('p', { class: 'hint' }, options.description) : null),
      actions.length > 0 ? toolbar(...actions) : null,
    ),
    ...parts(children),
  );
}

// A setting: its label and description on the left, its control on the right.
// A text field takes the room its value needs, under the label when the row
// is too narrow for both.
export function settingRow(label: string, description: string | null, control: Node, options: { class?: string } = {}): HTMLElement {
  const text = control instanceof HTMLInputElement && control.type === 'text';
  return h(
    'div',
    { class: classes('setting', text && 'setting-text-field', options.class) },
    h('div', { class: 'setting-text' }, h('div', { class: 'setting-label' }, label), description ? h('p', { class: 'hint' }, description) : null),
    h('div', { class: 'setting-control' }, control),
  );
}

export function toolbar(...children: Part[]): HTMLElement {
  return h('div', { class: 'toolbar' }, ...parts(children));
}

// A toolbar that stays at the foot of the scrolled view while the section
// holding it is on screen, so its actions never scroll away.
export function stickyBar(...children: Part[]): HTMLElement {
  return h('div', { class: 'toolbar sticky-bar' }, ...parts(children));
}

// Scrolls an element into sight once it is on the page, for something that
// just appeared below the fold.
export function revealWhenShown(element: HTMLElement): void {
  queueMicrotask(() => {
    if (element.isConnected) element.scrollIntoView?.({ block: 'start', behavior: 'smooth' });
  });
}

export function card(options: { class?: string; attrs?: Record<string, string> }, ...children: Part[]): HTMLElement {
  return h('div', { class: classes('card', options.class), ...options.attrs }, ...parts(children));
}

export interface RowOptions {
  title: Part | Part[];
  // Lines under the title, in the muted colour.
  meta?: Part[];
  // More content under the meta lines.
  body?: Part[];
  // What can be done to the row, at its end.
  actions?: Part[];
  leading?: Part;
  class?: string;
  attrs?: Record<string, string | undefined>;
}

export function listRow(options: RowOptions): HTMLLIElement {
  const actions = parts(options.actions ?? []);
  return h(
    'li',
    { class: classes('list-row', options.class), ...options.attrs },
    options.leading ? h('div', { class: 'list-row-leading' }, options.leading) : null,
    h(
      'div',
      { class: 'list-row-main' },
      h('div', { class: 'list-row-title' }, ...parts(Array.isArray(options.title) ? options.title : [options.title])),
      ...parts(options.meta ?? []).map((line) => h('div', { class: 'hint list-row-meta' }, line)),
      ...parts(options.body ?? []),
    ),
    actions.length > 0 ? h('div', { class: 'list-row-actions' }, ...actions) : null,
  );
}

export function list(rows: readonly HTMLElement[], options: { class?: string; label?: string } = {}): HTMLUListElement {
  return h('ul', { class: classes('list', options.class), 'aria-label': options.label }, ...rows);
}

export type Tone = 'neutral' | 'accent' | 'success' | 'warning' | 'danger';

// A short state word; with `dot`, a status pill led by a coloured dot.
export function badge(text: string, tone: Tone = 'neutral', options: { dot?: boolean; title?: string; class?: string } = {}): HTMLElement {
  return h(
    'span',
    { class: classes('badge', `badge-${tone}`, options.dot && 'badge-pill', options.class), title: options.title },
    options.dot ? h('span', { class: 'badge-dot', 'aria-hidden': 'true' }) : null,
    text,
  );
}

export interface EmptyOptions {
  icon: IconNode;
  text: string;
  // The one action that fills the emptiness.
  action?: HTMLElement | null;
  class?: string;
}

export function emptyState(options: EmptyOptions): HTMLElement {
  return h(
    'div',
    { class: classes('empty-state', options.class) },
    h('span', { class: 'empty-state-icon' }, icon(options.icon, 24)),
    h('p', { class: 'empty-state-text' }, options.text),
    options.action ?? null,
  );
}

// Work under way: a spinner and what is being done.
export function progress(text: string, options: { class?: string } = {}): HTMLElement {
  return h('p', { class: classes('progress', options.class), role: 'status' }, spinner(), h('span', {}, text));
}

// A short confirmation of what just happened.
export function statusLine(text: string, options: { class?: string; tone?: Tone } = {}): HTMLElement {
  return h('p', { class: classes('status-line', options.tone && `status-${options.tone}`, options.class), role: 'status' }, text);
}

// A failure where it happened, with its cause; nothing when there is none.
export function inlineError(error: string | null, options: { class?: string } = {}): HTMLElement | null {
  if (error === null) return null;
  return h('div', { class: classes('inline-error', options.class), role: 'alert' }, icon(CircleAlert), h('span', { class: 'inline-error-text' }, error));
}

export function dataTable(titles: readonly string[], rows: readonly HTMLElement[], options: { class?: string } = {}): HTMLElement {
  return h(
    'div',
    { class: 'table-wrap' },
    h(
      'table',
      { class: classes('table', options.class) },
      h('thead', {}, h('tr', {}, ...titles.map((title) => h('th', { scope: 'col' }, title)))),
      h('tbody', {}, ...rows),
    ),
  );
}

export function cells(...texts: string[]): HTMLElement {
  return h('tr', {}, ...texts.map((text) => h('td', {}, text)));
}

// Text in the fixed-width face, in a box that keeps its line breaks.
export function codeBlock(text: string, options: { class?: string; attrs?: Record<string, string> } = {}): HTMLElement {
  return h('pre', { class: classes('code-block', options.class), ...options.attrs }, text);
}

export type DiffLineKind = 'added' | 'removed' | 'hunk' | 'meta' | 'context';

// The lines of a unified diff with what each is: a file's header lines
// until its first hunk, then each hunk's head and its added, removed and
// unchanged lines.
export function diffLines(text: string): Array<[DiffLineKind, string]> {
  const lines = text.split('\n');
  if (lines.at(-1) === '') lines.pop();
  let inHunk = false;
  return lines.map((line): [DiffLineKind, string] => {
    if (line.startsWith('diff ')) inHunk = false;
    if (line.startsWith('@@')) {
      inHunk = true;
      return ['hunk', line];
    }
    if (!inHunk) return ['meta', line];
    if (line.startsWith('+')) return ['added', line];
    if (line.startsWith('-')) return ['removed', line];
    return [line.startsWith('\\') ? 'meta' : 'context', line];
  });
}

// A unified diff as text, its added and removed lines in colour.
export function diffBlock(text: string, options: { class?: string } = {}): HTMLElement {
  return h(
    'pre',
    { class: classes('code-block', 'diff', options.class) },
    ...diffLines(text).map(([kind, line]) => h('span', { class: `diff-line diff-${kind}` }, line)),
  );
}
