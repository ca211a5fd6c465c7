// The terminal panel in the window's dock, offered only in advanced mode.
// xterm is loaded with the panel the first time a terminal is wanted.
import type { PanelDeps, TerminalPanel } from './panel';

// The dock shows one panel at a time; another panel may take it.
export interface DockFrame {
  showDock(panel: HTMLElement): void;
  hideDock(): void;
  shows(panel: HTMLElement): boolean;
}

export class TerminalDock {
  private panel: Promise<TerminalPanel> | null = null;
  private loaded: TerminalPanel | null = null;

  constructor(
    private readonly deps: PanelDeps,
    private readonly frame: DockFrame,
  ) {
    deps.prefs.onChange(() => {
      if (!this.offered()) this.hide();
    });
  }

  // The chord of "Close terminal" only applies to a shown tab.
  get canCloseTab(): boolean {
    return this.offered() && this.open && this.loaded?.hasTabs === true;
  }

  offered(): boolean {
    return this.deps.prefs.settings.advancedMode;
  }

  private get open(): boolean {
    return this.loaded !== null && this.frame.shows(this.loaded.element);
  }

  async toggle(): Promise<void> {
    if (this.open) {
      this.hide();
      return;
    }
    const panel = await this.show();
    if (panel && !panel.hasTabs) await panel.openShell();
  }

  // A shell in a new tab, whether or not the panel has tabs already.
  async newTerminal(): Promise<void> {
    await (await this.show())?.openShell();
  }

  hide(): void {
    if (this.open) this.frame.hideDock();
  }

  async closeTab(): Promise<void> {
    if (this.canCloseTab) await this.loaded?.closeTab();
  }

  async runTask(title: string, revisionId: string, request: string): Promise<void> {
    await (await this.show())?.runTask(title, revisionId, request);
  }

  async resumeRun(title: string, runId: string): Promise<void> {
    await (await this.show())?.resumeRun(title, runId);
  }

  private async show(): Promise<TerminalPanel | null> {
    if (!this.offered()) return null;
    let panel: TerminalPanel;
    try {
      panel = await this.load();
    } catch (error) {
      this.deps.notify(`The terminal could not be loaded: ${String(error)}`);
      return null;
    }
    this.deps.prefs.updateView({ dock: 'terminal' });
    this.frame.showDock(panel.element);
    panel.shown();
    // Before any new tab: a shell opens into an empty panel only once the
    // project's earlier tabs are back.
    await panel.restore();
    return panel;
  }

  private load(): Promise<TerminalPanel> {
    this.panel ??= import('./panel').then(({ TerminalPanel }) => {
      this.loaded = new TerminalPanel(this.deps);
      return this.loaded;
    });
    this.panel.catch(() => (this.panel = null));
    return this.panel;
  }
}

