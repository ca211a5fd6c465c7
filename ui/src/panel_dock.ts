// A panel of the window's dock that is loaded with its own chunk the first
// time it is wanted, and offered only in advanced mode.
import type { Preferences, ViewPrefs } from './prefs';

export interface DockFrame {
  showDock(panel: HTMLElement): void;
  hideDock(): void;
  shows(panel: HTMLElement): boolean;
}

export interface DockPanel {
  readonly element: HTMLElement;
  shown(): void;
}

export class PanelDock<P extends DockPanel> {
  private loading: Promise<P> | null = null;
  private loaded: P | null = null;

  constructor(
    private readonly prefs: Preferences,
    private readonly frame: DockFrame,
    private readonly dock: ViewPrefs['dock'],
    private readonly load: () => Promise<P>,
    private readonly notify: (text: string) => void,
  ) {
    prefs.onChange(() => {
      if (!this.offered()) this.hide();
    });
  }

  offered(): boolean {
    return this.prefs.settings.advancedMode;
  }

  // The loaded panel while the dock shows it.
  get open(): P | null {
    return this.loaded !== null && this.frame.shows(this.loaded.element) ? this.loaded : null;
  }

  async toggle(): Promise<void> {
    if (this.open) this.hide();
    else await this.show();
  }

  hide(): void {
    if (this.open) this.frame.hideDock();
  }

  async show(): Promise<P | null> {
    if (!this.offered()) return null;
    let panel: P;
    try {
      this.loading ??= this.load().then((loaded) => (this.loaded = loaded));
      panel = await this.loading;
    } catch (error) {
      this.loading = null;
      this.notify(`The panel could not be loaded: ${String(error)}`);
      return null;
    }
    this.prefs.updateView({ dock: this.dock });
    this.frame.showDock(panel.element);
    panel.shown();
    return panel;
  }
}
