// The terminal panel: a strip of tabs over the shown tab's screen. It is
// loaded with xterm the first time a terminal is wanted.
import { channel } from '../bridge';
import type { Call } from '../contract/call';
import { h } from '../dom';
import { iconButton } from '../kit';
import { Plus, X } from '../kit/icons';
import type { Preferences } from '../prefs';
import { randomUuid } from '../uuid';
import { TerminalTabs, exitText, type TerminalTab } from './tabs';
import { XtermView } from './xterm-view';

export interface PanelDeps {
  prefs: Preferences;
  call: Call;
  notify: (text: string) => void;
  // The project folder a new shell opens in, or null for the program's choice.
  projectFolder: () => string | null;
}

function statusText(tab: TerminalTab<XtermView>): string {
  switch (tab.status.kind) {
    case 'starting':
      return 'Starting…';
    case 'running':
      return '';
    case 'exited':
      return exitText(tab.status.exit);
  }
}

export class TerminalPanel {
  readonly element: HTMLElement;
  // The tabs shrink, then scroll, in their own part of the bar, so that
  // adding and closing stay in reach however many there are.
  private readonly tabList = h('div', { class: 'terminal-tabs', role: 'tablist', 'aria-label': 'Terminals' });
  private readonly closeButton = iconButton(X, 'Close terminal', () => void this.closeTab());
  private readonly bar = h(
    'div',
    { class: 'panel-bar terminal-bar' },
    this.tabList,
    iconButton(Plus, 'New shell', () => void this.openShell()),
    h('span', { class: 'terminal-gap' }),
    this.closeButton,
  );
  private readonly screens = h('div', { class: 'terminal-screens' });
  private readonly tabs: TerminalTabs<XtermView>;
  private restored: Promise<void> | null = null;

  constructor(private readonly deps: PanelDeps) {
    this.tabs = new TerminalTabs({
      call: deps.call,
      channel,
      createView: () => this.createView(),
      newSessionId: randomUuid,
      notify: deps.notify,
    });
    this.element = h('section', { class: 'terminal-panel', 'aria-label': 'Terminal' }, this.bar, this.screens);
    this.tabs.onChange(() => this.render());
    deps.prefs.onChange(() => this.applyPrefs());
    new ResizeObserver(() => {
      this.tabs.fitActive();
      this.revealActive();
    }).observe(this.screens);
    this.render();
  }

  get hasTabs(): boolean {
    return this.tabs.list().length > 0;
  }

  // Once, when the panel is first shown: the project's sessions that went
  // on without a window come back as its tabs.
  restore(): Promise<void> {
    this.restored ??= this.tabs.restore().then(() => this.focusActive());
    return this.restored;
  }

  // A new tab takes the keys once it has started.
  async openShell(): Promise<void> {
    await this.tabs.openShell(this.deps.projectFolder());
    this.focusActive();
  }

  async runTask(title: string, revisionId: string, request: string): Promise<void> {
    await this.tabs.runTask(title, revisionId, request);
    this.focusActive();
  }

  async resumeRun(title: string, runId: string): Promise<void> {
    await this.tabs.resumeRun(title, runId);
    this.focusActive();
  }

  closeTab(): Promise<void> {
    return this.tabs.close();
  }

  // Called once the panel is on screen: the shown tab fits its new box.
  shown(): void {
    this.tabs.fitActive();
    this.focusActive();
  }

  private createView(): XtermView {
    const host = h('div', { class: 'terminal-screen' });
    this.screens.append(host);
    return new XtermView(host, this.deps.prefs.terminal());
  }

  private applyPrefs(): void {
    const prefs = this.deps.prefs.terminal();
    for (const tab of this.tabs.list()) tab.view.apply(prefs);
    this.fitSoon();
  }

  // Lets the shown screen lay out, with its new font or box, before it is
  // measured.
  private fitSoon(): void {
    requestAnimationFrame(() => this.tabs.fitActive());
  }

  private render(): void {
    const active = this.tabs.active;
    const buttons = this.tabs.list().map((tab) => {
      const status = statusText(tab);
      return h(
        'button',
        {
          type: 'button',
          role: 'tab',
          class: 'btn btn-ghost terminal-tab',
          title: status ? `${tab.title} · ${status}` : tab.title,
          'aria-selected': String(tab === active),
          onclick: () => {
            this.tabs.select(tab.sessionId);
            this.focusActive();
          },
        },
        h('span', { class: 'terminal-tab-title' }, tab.title),
        status && h('span', { class: 'terminal-status' }, status),
      );
    });
    this.tabList.replaceChildren(...buttons);
    this.revealActive();
    this.closeButton.hidden = !active;
    for (const tab of this.tabs.list()) tab.view.host.hidden = tab !== active;
    this.fitSoon();
  }

  // Scrolls the tabs, and only them, to the shown one.
  private revealActive(): void {
    const tab = this.tabList.querySelector('[aria-selected=true]');
    if (!tab) return;
    const list = this.tabList.getBoundingClientRect();
    const box = tab.getBoundingClientRect();
    if (box.left < list.left) this.tabList.scrollLeft -= list.left - box.left;
    else if (box.right > list.right) this.tabList.scrollLeft += box.right - list.right;
  }

  private focusActive(): void {
    this.tabs.active?.view.focus();
  }
}
