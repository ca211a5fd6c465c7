// Suggestions under a text field, drawn from the tokens: a native datalist
// pops up in the engine's own colours whatever the window's theme. The
// field stays focused; arrows move through the list, Enter takes the one
// marked, Escape or leaving the field closes it.
import { h } from '../dom';
import { classes, idFor } from './controls';

export interface Suggestion {
  value: string;
  // Shown beside the value when it says more than the value.
  label: string;
}

const SHOWN = 8;

// The suggestions whose value or label holds the text, all for no text.
function matchingSuggestions(all: readonly Suggestion[], text: string): Suggestion[] {
  const wanted = text.trim().toLowerCase();
  const found = wanted === '' ? all : all.filter((item) => item.value.toLowerCase().includes(wanted) || item.label.toLowerCase().includes(wanted));
  return found.slice(0, SHOWN);
}

export class SuggestionList {
  // The field and its list, to put where the field goes.
  readonly element: HTMLElement;
  private readonly list: HTMLUListElement;
  private shown: Suggestion[] = [];
  private active = -1;
  // Until the field is typed in, every suggestion shows.
  private typed = false;

  constructor(
    private readonly input: HTMLInputElement,
    private readonly source: () => readonly Suggestion[],
    private readonly choose: (value: string) => void,
  ) {
    this.list = h('ul', { class: 'suggestions', role: 'listbox', 'aria-label': input.getAttribute('aria-label') ?? 'Suggestions', hidden: true });
    input.setAttribute('role', 'combobox');
    input.setAttribute('aria-autocomplete', 'list');
    input.setAttribute('aria-expanded', 'false');
    input.setAttribute('aria-controls', idFor(this.list));
    input.autocomplete = 'off';
    input.addEventListener('focus', () => {
      this.typed = false;
      this.open();
    });
    input.addEventListener('input', () => {
      this.typed = true;
      this.open();
    });
    input.addEventListener('blur', () => this.close());
    input.addEventListener('keydown', (event) => this.key(event));
    this.element = h('div', { class: 'suggest-field' }, input, this.list);
  }

  get isOpen(): boolean {
    return !this.list.hidden;
  }

  close(): void {
    this.shown = [];
    this.active = -1;
    this.draw();
  }

  private open(): void {
    this.shown = matchingSuggestions(this.source(), this.typed ? this.input.value : '');
    this.active = -1;
    this.draw();
  }

  private key(event: KeyboardEvent): void {
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      if (!this.isOpen) this.open();
      if (this.shown.length === 0) return;
      event.preventDefault();
      const step = event.key === 'ArrowDown' ? 1 : -1;
      this.active = (this.active + step + this.shown.length + 1) % (this.shown.length + 1);
      if (this.active === this.shown.length) this.active = -1;
      this.draw();
    } else if (event.key === 'Enter' && this.active >= 0) {
      // The marked suggestion is taken instead of the form's submission.
      event.preventDefault();
      this.take(this.shown[this.active]);
    } else if (event.key === 'Escape' && this.isOpen) {
      event.preventDefault();
      event.stopPropagation();
      this.close();
    }
  }

  private take(item: Suggestion): void {
    this.input.value = item.value;
    this.close();
    this.choose(item.value);
  }

  private draw(): void {
    const listId = idFor(this.list);
    this.list.replaceChildren(
      ...this.shown.map((item, index) =>
        h(
          'li',
          {
            id: `${listId}-${index}`,
            role: 'option',
            class: classes('suggestion', index === this.active && 'active'),
            'aria-selected': String(index === this.active),
            // Keeps the focus in the field.
            onmousedown: (event: Event) => event.preventDefault(),
            onclick: () => this.take(item),
          },
          h('span', { class: 'suggestion-value' }, item.value),
          item.label !== '' && item.label !== item.value && h('span', { class: 'suggestion-label' }, item.label),
        ),
      ),
    );
    this.list.hidden = this.shown.length === 0;
    this.input.setAttribute('aria-expanded', String(!this.list.hidden));
    if (this.active >= 0) this.input.setAttribute('aria-activedescendant', `${listId}-${this.active}`);
    else this.input.removeAttribute('aria-activedescendant');
  }
}
