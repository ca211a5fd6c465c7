// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { h } from '../dom';
import { FoldingToolbar } from './folding';

// The test document lays nothing out: the row is `rowWidth` wide and its
// children stand side by side, each as wide as `widths` says.
const widths = new Map<Element, number>();
let rowWidth = 0;
let resized: Array<() => void> = [];

class FakeResizeObserver {
  constructor(private readonly callback: () => void) {
    resized.push(() => this.callback());
  }
  observe(): void {}
  unobserve(): void {}
  disconnect(): void {}
}

function box(left: number, width: number): DOMRect {
  return { left, right: left + width, width, top: 0, bottom: 32, height: 32, x: left, y: 0, toJSON: () => ({}) };
}

function layOut(this: Element): DOMRect {
  if (this.classList.contains('folding-row')) return box(0, rowWidth);
  const parent = this.parentElement;
  if (!parent?.classList.contains('folding-row')) return box(0, 0);
  const before = [...parent.children].slice(0, [...parent.children].indexOf(this));
  const left = before.reduce((sum, child) => sum + (widths.get(child) ?? 0), 0);
  return box(left, widths.get(this) ?? 0);
}

function resizeTo(width: number): void {
  rowWidth = width;
  for (const notify of resized) notify();
}

function toolbarOf(...named: Array<[string, number]>) {
  const toolbar = new FoldingToolbar('More actions');
  const items = named.map(([name, width]) => {
    const item = h('button', { type: 'button' }, name);
    widths.set(item, width);
    return item;
  });
  widths.set(toolbar.element.querySelector('.folding-more')!, 30);
  document.body.replaceChildren(toolbar.element);
  return { toolbar, items };
}

const inRow = (toolbar: FoldingToolbar) => [...toolbar.row.children].map((child) => child.getAttribute('aria-label') ?? child.textContent);
const inMenu = (toolbar: FoldingToolbar) => [...toolbar.element.querySelector('.folding-menu')!.children].map((child) => child.textContent);

beforeEach(() => {
  vi.stubGlobal('ResizeObserver', FakeResizeObserver);
  vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(layOut);
  rowWidth = 1000;
});

afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  widths.clear();
  resized = [];
  document.body.replaceChildren();
});

describe('a folding toolbar', () => {
  it('folds the items with no room from the row’s end into its menu, and takes them back when room returns', () => {
    const { toolbar, items } = toolbarOf(['Files', 100], ['Open', 100], ['Refresh', 100]);
    toolbar.setItems(items);
    const cases: Array<[number, string[], string[]]> = [
      [300, ['Files', 'Open', 'Refresh'], []],
      [150, ['Files', 'More actions'], ['Open', 'Refresh']],
      [250, ['Files', 'Open', 'More actions'], ['Refresh']],
      [20, ['More actions'], ['Files', 'Open', 'Refresh']],
      [300, ['Files', 'Open', 'Refresh'], []],
    ];
    for (const [width, row, menu] of cases) {
      resizeTo(width);
      expect([width, inRow(toolbar), inMenu(toolbar)]).toEqual([width, row, menu]);
    }
  });

  it('keeps a folded control itself: its value, and the focus and caret of one being typed in', () => {
    const toolbar = new FoldingToolbar('More settings');
    const agent = h('button', { type: 'button' }, 'Agent');
    const folder = h('input', { type: 'text' });
    widths.set(agent, 100);
    widths.set(folder, 200);
    widths.set(toolbar.element.querySelector('.folding-more')!, 30);
    document.body.replaceChildren(toolbar.element);
    toolbar.setItems([agent, folder]);
    folder.value = '/home/ada/shop';
    folder.focus();
    folder.setSelectionRange(3, 5);
    resizeTo(200);
    expect(toolbar.element.querySelector('.folding-menu input')).toBe(folder);
    expect([folder.value, document.activeElement === folder, folder.selectionStart, folder.selectionEnd]).toEqual(['/home/ada/shop', true, 3, 5]);
  });

  it('opens its menu from its button, and closes it on Escape or a press outside', () => {
    const { toolbar, items } = toolbarOf(['Files', 100], ['Refresh', 100]);
    toolbar.setItems(items);
    resizeTo(150);
    const more = toolbar.element.querySelector<HTMLButtonElement>('.folding-more')!;
    const menu = toolbar.element.querySelector<HTMLElement>('.folding-menu')!;
    const state = () => [more.getAttribute('aria-expanded'), menu.hidden];

    more.click();
    expect(state()).toEqual(['true', false]);
    menu.firstElementChild!.dispatchEvent(new Event('pointerdown', { bubbles: true }));
    expect(state()).toEqual(['true', false]);
    menu.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect([...state(), document.activeElement === more]).toEqual(['false', true, true]);

    more.click();
    document.body.dispatchEvent(new Event('pointerdown', { bubbles: true }));
    expect(state()).toEqual(['false', true]);
  });

  // A view sets its items on every redraw; a choice moved while its list
  // is open would close under the user's pointer.
  it('takes the same items again without moving them, and drops an item no longer given', () => {
    const { toolbar, items } = toolbarOf(['Files', 100], ['Open', 100], ['Refresh', 100]);
    toolbar.setItems(items);
    resizeTo(150);
    toolbar.element.querySelector<HTMLButtonElement>('.folding-more')!.click();
    const moves = new MutationObserver(() => undefined);
    moves.observe(toolbar.element, { childList: true, subtree: true });
    toolbar.setItems([...items]);
    expect([moves.takeRecords().length, toolbar.open, inMenu(toolbar)]).toEqual([0, true, ['Open', 'Refresh']]);
    moves.disconnect();

    toolbar.setItems([items[0], items[1]]);
    expect([inRow(toolbar), inMenu(toolbar), items[2].isConnected]).toEqual([['Files', 'More actions'], ['Open'], false]);
  });
});
