// The preview browser in the window's dock: an address bar with the recent
// addresses, the development servers found, and the page in a frame.
import { h } from '../dom';
import { button, emptyState, iconButton, progress, SuggestionList, textInput } from '../kit';
import { ArrowRight, Globe, RefreshCw } from '../kit/icons';
import type { PreviewBrowser } from './browser';

export class BrowserPanel {
  readonly element: HTMLElement;
  private readonly addressInput: HTMLInputElement;
  private readonly suggestions: SuggestionList;
  private readonly servers = h('div', { class: 'browser-servers' });
  private readonly status = h('p', { class: 'inline-error', role: 'alert', hidden: true });
  private readonly frame: HTMLIFrameElement;
  // Says what the pane holds until a page has loaded in the frame.
  private readonly placeholder = h('div', { class: 'browser-placeholder' });
  private shownLoad = 0;
  private loaded = 0;

  constructor(private readonly browser: PreviewBrowser) {
    this.addressInput = textInput('Preview address', { class: 'browser-address', attrs: { spellcheck: 'false' } });
    // The recent addresses, newest first, under the address.
    this.suggestions = new SuggestionList(
      this.addressInput,
      () => browser.recent.map(([value, label]) => ({ value, label })),
      (address) => void browser.go(address),
    );
    // The page stays in its frame: no navigation of the window, no popups.
    this.frame = h('iframe', { class: 'browser-frame', title: 'Preview', sandbox: 'allow-scripts allow-same-origin allow-forms allow-modals' });
    this.frame.addEventListener('load', () => {
      this.loaded = this.shownLoad;
      this.render();
      this.readTitle();
    });
    const bar = h(
      'form',
      {
        class: 'panel-bar browser-bar',
        onsubmit: (event: Event) => {
          event.preventDefault();
          this.suggestions.close();
          void browser.go(this.addressInput.value);
        },
      },
      this.suggestions.element,
      button('Go', null, { type: 'submit', icon: ArrowRight }),
      iconButton(RefreshCw, 'Reload preview', () => browser.reload()),
    );
    this.element = h('div', { class: 'browser-panel' }, bar, this.servers, this.status, this.placeholder, this.frame);
    browser.onChange(() => this.render());
    this.render();
  }

  focusAddress(): void {
    this.addressInput.focus();
    this.addressInput.select();
  }

  private render(): void {
    const { browser } = this;
    if (document.activeElement !== this.addressInput) this.addressInput.value = browser.address;
    this.servers.replaceChildren(
      ...browser.servers.map((server) =>
        button(server.name, () => void browser.go(`http://localhost:${server.port}/`), { variant: 'ghost', icon: Globe }),
      ),
    );
    this.status.hidden = browser.error === null;
    this.status.textContent = browser.error ?? '';
    if (browser.source !== null && browser.loads !== this.shownLoad) {
      this.shownLoad = browser.loads;
      // Setting the attribute loads the page again even when it is the same.
      this.frame.setAttribute('src', browser.source);
    }
    this.showPlaceholder();
  }

  private showPlaceholder(): void {
    const waiting = this.browser.source !== null && this.loaded !== this.shownLoad;
    this.placeholder.hidden = this.browser.source !== null && !waiting;
    this.frame.hidden = this.browser.source === null;
    this.placeholder.replaceChildren(
      waiting
        ? progress(`Loading ${this.browser.address}…`)
        : emptyState({ icon: Globe, text: 'Nothing is previewed yet. Type the address of a server on this computer or a file of the project, or pick a server found above.' }),
    );
  }

  // Only a page of the window's own origin lets its title be read.
  private readTitle(): void {
    try {
      const title = this.frame.contentDocument?.title;
      if (title) this.browser.titled(title);
    } catch {
      // A page of another origin keeps its address as its title.
    }
  }
}
