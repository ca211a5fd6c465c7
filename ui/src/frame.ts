// The window's frame: the sidebar, the panes with the current view, the
// dock beside them for a panel, the settings overlay and a strip of notices
// for failures the user should see.
import { h } from './dom';
import { clampDockWidth, type Preferences } from './prefs';
import type { SettingsPage } from './settings/page';

export class Frame {
  readonly root: HTMLElement;
  private readonly pane: HTMLElement;
  private readonly overlay: HTMLElement;
  private readonly dock = h('aside', { class: 'dock', hidden: true });
  private readonly notices = h('div', { class: 'notices', role: 'alert' });
  private readonly nav = h('nav', { class: 'sidebar-nav' });
  private readonly sidebarSection = h('div', { class: 'sidebar-section' });
  private readonly views: Array<{ button: HTMLButtonElement; offered: () => boolean }> = [];

  constructor(
    private readonly prefs: Preferences,
    private readonly settings: SettingsPage,
  ) {
    const sidebar = h(
      'aside',
      { class: 'sidebar' },
      h('div', { class: 'brand' }, 'Corvandel'),
      this.nav,
      this.sidebarSection,
      h('div', { class: 'sidebar-foot' }, h('button', { type: 'button', onclick: () => this.openSettings() }, 'Settings')),
    );
    this.nav.append(h('button', { type: 'button', onclick: () => this.showHome() }, 'Home'));
    this.pane = h('section', { class: 'pane' });
    const toolbar = h(
      'div',
      { class: 'toolbar' },
      h('button', { type: 'button', class: 'quiet', title: 'Toggle sidebar', onclick: () => this.toggleSidebar() }, 'Sidebar'),
    );
    this.overlay = h('div', { class: 'overlay', hidden: true }, settings.element);
    this.root = h('div', { class: 'app' }, sidebar, h('main', { class: 'panes' }, toolbar, this.pane), this.dock, this.overlay, this.notices);
    prefs.onChange(() => this.layout());
    window.addEventListener('resize', () => this.layout());
    this.layout();
    this.showHome();
  }

  showHome(): void {
    this.closeOverlay();
    this.pane.replaceChildren(
      h(
        'div',
        { class: 'home' },
        h('h1', {}, 'Corvandel'),
        h('p', {}, 'A workspace for coding agents.'),
        h('button', { type: 'button', onclick: () => this.openSettings() }, 'Open settings'),
      ),
    );
  }

  // A view reached from the sidebar while `offered` says yes.
  addView(title: string, id: string, offered: () => boolean, open: () => void): void {
    const button = h('button', { type: 'button', 'data-view': id, onclick: open }, title);
    this.views.push({ button, offered });
    this.nav.append(button);
    this.layout();
  }

  // The sidebar's part below the views, such as the list of chats.
  setSidebarSection(element: HTMLElement): void {
    this.sidebarSection.replaceChildren(element);
  }

  // A view's sidebar entry says more than its title, such as a count.
  setViewTitle(id: string, title: string): void {
    const entry = this.views.find((view) => view.button.dataset.view === id);
    if (entry) entry.button.textContent = title;
  }

  showView(element: HTMLElement): void {
    this.closeOverlay();
    this.pane.replaceChildren(element);
  }

  openSettings(category?: string): void {
    this.overlay.hidden = false;
    this.settings.show(category);
  }

  closeOverlay(): void {
    this.overlay.hidden = true;
  }

  toggleSidebar(): void {
    this.prefs.updateView({ sidebar: !this.prefs.view.sidebar });
  }

  showDock(panel: HTMLElement): void {
    if (this.dock.firstChild !== panel) this.dock.replaceChildren(panel);
    this.dock.hidden = false;
    this.layout();
  }

  shows(panel: HTMLElement): boolean {
    return !this.dock.hidden && this.dock.firstChild === panel;
  }

  hideDock(): void {
    this.dock.hidden = true;
    this.layout();
  }

  // Shows a failure text until dismissed.
  notify(text: string): void {
    const notice = h('div', { class: 'notice' }, h('span', {}, text));
    notice.append(h('button', { type: 'button', class: 'quiet', title: 'Dismiss', onclick: () => notice.remove() }, '×'));
    this.notices.append(notice);
  }

  private layout(): void {
    for (const view of this.views) view.button.hidden = !view.offered();
    this.root.dataset.sidebar = this.prefs.view.sidebar ? 'open' : 'closed';
    this.root.dataset.density = this.prefs.settings.density;
    this.root.dataset.dock = this.dock.hidden ? 'closed' : 'open';
    this.root.style.setProperty('--dock-width', `${clampDockWidth(this.prefs.view.dockWidth, window.innerWidth)}px`);
  }
}
