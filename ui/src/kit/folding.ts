// A toolbar that keeps one row: the items with no room in it fold, from
// the row's end, into a menu that a button at the end of the row opens.
// The items themselves move, so a control folded away keeps its value and
// its listeners. The row holds the items shown and, while some are
// folded, the button; the menu hangs below it.
import { h } from '../dom';
import { classes, iconButton, idFor } from './controls';
import { Ellipsis } from './icons';

// Moving a focused element takes its focus away: it is given back, with
// the caret where it was.
function keepingFocus(move: () => void): void {
  const focused = document.activeElement;
  const text = focused instanceof HTMLInputElement || focused instanceof HTMLTextAreaElement ? focused : null;
  const caret = text && text.selectionStart !== null ? ([text.selectionStart, text.selectionEnd ?? text.selectionStart] as const) : null;
  move();
  if (!(focused instanceof HTMLElement) || focused === document.activeElement || !focused.isConnected) return;
  focused.focus({ preventScroll: true });
  if (text && caret) text.setSelectionRange(caret[0], caret[1]);
}

export class FoldingToolbar {
  readonly element: HTMLElement;
  // The toolbar proper, with the class it was given.
  readonly row: HTMLElement;
  private readonly menu: HTMLElement;
  private readonly more: HTMLButtonElement;
  private items: readonly HTMLElement[] = [];
  private readonly observer: ResizeObserver | null;
  private readonly closeOutside = (event: Event) => {
    if (!(event.target instanceof Node) || !this.element.contains(event.target)) this.close();
  };

  // `label` names the menu and its button; `class` is the row's.
  constructor(label: string, options: { class?: string } = {}) {
    this.menu = h('div', { class: 'folding-menu', role: 'group', 'aria-label': label, hidden: true });
    this.more = iconButton(Ellipsis, label, () => this.toggle(), {
      class: 'folding-more',
      attrs: { 'aria-expanded': 'false', 'aria-controls': idFor(this.menu) },
    });
    this.row = h('div', { class: classes('toolbar', 'folding-row', options.class) });
    this.element = h('div', { class: 'folding-toolbar' }, this.row, this.menu);
    this.element.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape' || this.menu.hidden) return;
      this.close();
      this.more.focus();
    });
    // The row's width and an item's own (a choice given longer options)
    // decide what fits.
    this.observer = typeof ResizeObserver === 'function' ? new ResizeObserver(() => this.fold()) : null;
    this.observer?.observe(this.element);
  }

  get open(): boolean {
    return !this.menu.hidden;
  }

  // The same items again change nothing, so that a view may set them on
  // every redraw.
  setItems(items: readonly HTMLElement[]): void {
    if (items.length === this.items.length && items.every((item, index) => item === this.items[index])) return;
    for (const item of this.items) {
      if (items.includes(item)) continue;
      this.observer?.unobserve(item);
      item.remove();
    }
    for (const item of items) this.observer?.observe(item);
    this.items = [...items];
    this.fold();
  }

  // Puts every item in the row, then folds the last ones away while the
  // row overflows. A toolbar that is not laid out (hidden) keeps its row.
  fold(): void {
    keepingFocus(() => {
      this.row.replaceChildren(...this.items);
      if (!this.overflows()) {
        this.close();
        return;
      }
      this.row.append(this.more);
      const shown = [...this.items];
      while (shown.length > 0 && this.overflows()) this.menu.prepend(shown.pop()!);
    });
  }

  private overflows(): boolean {
    const box = this.row.getBoundingClientRect();
    const last = this.row.lastElementChild;
    if (box.width === 0 || last === null) return false;
    const style = getComputedStyle(this.row);
    const end = box.right - (parseFloat(style.paddingRight) || 0) - (parseFloat(style.borderRightWidth) || 0);
    return last.getBoundingClientRect().right > end + 0.5;
  }

  private toggle(): void {
    if (this.open) this.close();
    else this.show();
  }

  private show(): void {
    this.menu.hidden = false;
    this.more.setAttribute('aria-expanded', 'true');
    document.addEventListener('pointerdown', this.closeOutside, true);
  }

  private close(): void {
    this.menu.hidden = true;
    this.more.setAttribute('aria-expanded', 'false');
    document.removeEventListener('pointerdown', this.closeOutside, true);
  }
}
