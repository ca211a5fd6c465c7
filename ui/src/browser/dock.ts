// The preview browser in the window's dock, offered only in advanced mode.
// The dock shows one panel at a time; the terminal shares it.
import type { Preferences } from '../prefs';
import type { DockFrame } from '../terminal/dock';
import type { PreviewBrowser } from './browser';

export interface BrowserView {
  readonly element: HTMLElement;
  focusAddress(): void;
}

export class BrowserDock {
  private view: BrowserView | null = null;

  constructor(
    private readonly prefs: Preferences,
    private readonly browser: PreviewBrowser,
    private readonly frame: DockFrame,
    private readonly createView: (browser: PreviewBrowser) => BrowserView,
  ) {
    prefs.onChange(() => {
      if (!this.offered()) this.hide();
    });
  }

  offered(): boolean {
    return this.prefs.settings.advancedMode;
  }

  // The address and reload actions apply only while the preview is shown.
  get shown(): boolean {
    return this.view !== null && this.frame.shows(this.view.element);
  }

  async toggle(): Promise<void> {
    if (this.shown) this.hide();
    else await this.show();
  }

  hide(): void {
    if (this.shown) this.frame.hideDock();
  }

  focusAddress(): void {
    if (this.shown) this.view?.focusAddress();
  }

  reload(): void {
    if (this.shown) this.browser.reload();
  }

  private async show(): Promise<void> {
    if (!this.offered()) return;
    this.view ??= this.createView(this.browser);
    this.prefs.updateView({ dock: 'browser' });
    this.frame.showDock(this.view.element);
    await this.browser.opened();
  }
}
