// Small pieces the views share.
import { h } from '../dom';

type Part = HTMLElement | null | false | undefined;

// The parts that are there, for a view's list of nodes.
export function present(...parts: Part[]): HTMLElement[] {
  return parts.filter((part): part is HTMLElement => Boolean(part));
}

export function dataTable(titles: readonly string[], rows: readonly HTMLElement[]): HTMLElement {
  return h(
    'table',
    { class: 'data' },
    h('thead', {}, h('tr', {}, ...titles.map((title) => h('th', {}, title)))),
    h('tbody', {}, ...rows),
  );
}

export function cells(...texts: string[]): HTMLElement {
  return h('tr', {}, ...texts.map((text) => h('td', {}, text)));
}

export function section(title: string, ...parts: Part[]): HTMLElement {
  return h('section', { class: 'view-section' }, h('h3', {}, title), ...present(...parts));
}

export function errorLine(error: string | null): HTMLElement | null {
  return error === null ? null : h('p', { class: 'error', role: 'alert' }, error);
}
