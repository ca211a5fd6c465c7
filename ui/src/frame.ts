// The window's frame: the sidebar, the header over the panes with the
// current view, the dock beside them for a panel, the settings overlay and
// a strip of notices for failures the user should see.
import { h } from './dom';
import { badge, icon, iconButton, navItem } from './kit';
import { Files, GitBranch, Globe, House, PanelLeft, Settings, SquareTerminal, X, type IconNode } from './kit/icons';
import { clampDockWidth, DOCK_MIN_WIDTH, type Dock, type Preferences } from './prefs';
import { idleSlot, whenIdle, type IdleSlot } from './views/idle';

// Set once the views are made ready after Home (see prepareViews).
export const VIEWS_READY_MARK = 'corvandel:views-ready';

// Below this window width the open sidebar shows its icons only; its whole
// self opens over the panes when asked for.
export const SIDEBAR_ICONS_BELOW = 1100;
export const SIDEBAR_WIDTHS = { open: 248, icons: 52, closed: 0 } as const;
// The least width of the column with the panes; the dock narrows first.
export const PANES_MIN_WIDTH = 480;
// A dock with no room beside the panes stands as a tab at the window's
// edge, and opens over the panes from it.
export const DOCK_TAB_WIDTH = 40;

export type SidebarState = keyof typeof SIDEBAR_WIDTHS;

export interface ShellWidths {
  sidebar: SidebarState;
  dock: 'beside' | 'tab';
  dockWidth: number;
}

// How the window's width is shared: the sidebar as chosen, shrunk to its
// icons in a narrow window; the dock as wide as chosen while the panes keep
// their least width, never narrower than its own, and a tab when even that
// is too wide; as a tab it opens as wide as chosen, up to the panes' column.
export function shellWidths(windowWidth: number, sidebarChosen: boolean, dockWidth: number, panesMinWidth = PANES_MIN_WIDTH): ShellWidths {
  const sidebar: SidebarState = !sidebarChosen ? 'closed' : windowWidth < SIDEBAR_ICONS_BELOW ? 'icons' : 'open';
  const chosen = Math.round(clampDockWidth(dockWidth, windowWidth));
  const room = windowWidth - SIDEBAR_WIDTHS[sidebar] - panesMinWidth;
  if (room >= DOCK_MIN_WIDTH) return { sidebar, dock: 'beside', dockWidth: Math.min(chosen, room) };
  const over = windowWidth - SIDEBAR_WIDTHS[sidebar] - DOCK_TAB_WIDTH;
  return { sidebar, dock: 'tab', dockWidth: Math.max(0, Math.min(chosen, over)) };
}

const DOCK_NAMES: Readonly<Record<Dock, [string, IconNode]>> = {
  files: ['Files', Files],
  terminal: ['Terminal', SquareTerminal],
  git: ['Source control', GitBranch],
  browser: ['Preview', Globe],
};

// The settings page as the frame uses it.
export interface SettingsOverlay {
  readonly element: HTMLElement;
  show(category?: string): void;
}

interface NavEntry {
  id: string;
  button: HTMLButtonElement;
  label: HTMLElement;
  count: HTMLElement;
  offered: () => boolean;
  // Loads the view's code and first data without showing it; answers the
  // view's element once it holds them.
  prepare?: () => Promise<HTMLElement | null> | HTMLElement | null;
}

export class Frame {
  readonly root: HTMLElement;
  private readonly pane: HTMLElement;
  private readonly overlay: HTMLElement;
  private readonly dock = h('aside', { class: 'dock', hidden: true });
  private readonly dockTab = h('button', { type: 'button', class: 'dock-tab', hidden: true, 'aria-expanded': 'false' });
  private readonly sidebar: HTMLElement;
  private readonly sidebarToggle = iconButton(PanelLeft, 'Toggle sidebar', () => this.toggleSidebar());
  // What opens over the panes in a narrow window: the whole sidebar or the
  // dock from its tab.
  private peek: 'sidebar' | 'dock' | null = null;
  private leastWidths = new Map<HTMLElement, () => number>();
  private readonly notices = h('div', { class: 'notices', role: 'alert' });
  // Out of sight: where a prepared view is laid out once before it shows.
  private readonly staging = h('div', { class: 'view-staging', 'aria-hidden': 'true', inert: true });
  private readonly nav = h('nav', { class: 'sidebar-nav', 'aria-label': 'Views' });
  private readonly sidebarSection = h('div', { class: 'sidebar-section' });
  private readonly headerActions = h('div', { class: 'app-header-actions' });
  private readonly views: NavEntry[] = [];
  private readonly actions: Array<{ button: HTMLButtonElement; offered: () => boolean }> = [];
  private home: HTMLElement = h('div');
  private homeShown: () => void = () => undefined;
  private current: string | null = null;
  private settings: Promise<SettingsOverlay> | null = null;
  private returnFocus: HTMLElement | null = null;

  constructor(
    private readonly prefs: Preferences,
    private readonly loadSettings: () => Promise<SettingsOverlay>,
  ) {
    const sidebar = (this.sidebar = h(
      'aside',
      { class: 'sidebar' },
      h('div', { class: 'sidebar-brand' }, h('span', { class: 'sidebar-logo', 'aria-hidden': 'true' }, 'C'), h('span', { class: 'sidebar-brand-name' }, 'Corvandel')),
      this.nav,
      this.sidebarSection,
      h('div', { class: 'sidebar-foot' }, named(navItem(Settings, 'Settings', {}, () => this.openSettings()), 'Settings')),
    ));
    this.pane = h('section', { class: 'pane' });
    const header = h(
      'header',
      { class: 'app-header' },
      this.sidebarToggle,
      h('div', { class: 'app-header-gap' }),
      this.headerActions,
    );
    this.overlay = h('div', { class: 'overlay', hidden: true });
    this.overlay.addEventListener('keydown', (event) => {
      if (event.key === 'Escape' && !event.defaultPrevented) this.closeOverlay();
    });
    this.root = h('div', { class: 'app' }, sidebar, h('main', { class: 'panes' }, header, this.pane), this.dock, this.dockTab, this.overlay, this.notices, this.staging);
    this.dockTab.addEventListener('click', () => this.peekAt(this.peek === 'dock' ? null : 'dock'));
    // What opened over the panes closes on a click elsewhere or on Escape.
    this.root.addEventListener('pointerdown', (event) => {
      const target = event.target instanceof Node ? event.target : null;
      const inside = this.peek === 'sidebar' ? [this.sidebar, this.sidebarToggle] : [this.dock, this.dockTab];
      if (this.peek !== null && !inside.some((part) => part.contains(target))) this.peekAt(null);
    });
    this.root.addEventListener('keydown', (event) => {
      if (event.key === 'Escape' && this.peek !== null && !event.defaultPrevented) this.peekAt(null);
    });
    this.addEntry('home', navItem(House, 'Home', { 'data-view': 'home' }, () => this.showHome()), () => true);
    prefs.onChange(() => this.layout());
    window.addEventListener('resize', () => this.layout());
    this.layout();
  }

  // The Home view, shown at start and by its sidebar entry; `shown` reads
  // its state again.
  setHome(element: HTMLElement, shown: () => void): void {
    this.home = element;
    this.homeShown = shown;
  }

  showHome(): void {
    this.showView(this.home, 'home');
    this.homeShown();
  }

  // A view reached from the sidebar while `offered` says yes; `prepare`
  // makes its first open as quick as the later ones.
  addView(title: string, id: string, node: IconNode, offered: () => boolean, open: () => void, prepare?: NavEntry['prepare']): void {
    this.addEntry(id, navItem(node, title, { 'data-view': id }, open), offered, prepare);
  }

  // While the window is idle after Home: the settings page, each offered
  // view and the `more` tasks get their code and first data, one per idle
  // slot, and each view is laid out once out of sight (its fonts loaded on
  // the way), so that no first open waits for any of it.
  async prepareViews(more: ReadonlyArray<() => unknown> = [], slot: IdleSlot = idleSlot): Promise<void> {
    const staged = (prepare: () => Promise<HTMLElement | null> | HTMLElement | null) => async () => {
      const element = await prepare();
      if (element === null) return;
      await slot();
      this.layOut(element);
    };
    const views = this.views.filter((view) => view.prepare !== undefined && view.offered()).map((view) => staged(view.prepare!));
    await whenIdle([staged(() => this.settingsPage().then((page) => page.element)), ...views, ...more], slot);
    performance.mark(VIEWS_READY_MARK);
  }

  // Lays a view out once where nothing shows it, unless it is shown, and
  // puts it back where it was.
  private layOut(element: HTMLElement): void {
    if (element.getClientRects().length > 0) return;
    const place = element.parentElement;
    const next = element.nextSibling;
    this.staging.append(element);
    element.getBoundingClientRect();
    if (place !== null) place.insertBefore(element, next);
    else element.remove();
  }

  // Something an `offered` reads has changed: the entries follow it.
  offersChanged(): void {
    this.layout();
  }

  // A control in the header, such as a panel's toggle, while `offered` says yes.
  addHeaderAction(node: IconNode, label: string, offered: () => boolean, run: () => void): void {
    const button = iconButton(node, label, run);
    this.actions.push({ button, offered });
    this.headerActions.append(button);
    this.layout();
  }

  // The sidebar's part below the views, such as the list of chats.
  setSidebarSection(element: HTMLElement): void {
    this.sidebarSection.replaceChildren(element);
  }

  // A count beside a view's sidebar entry, such as the requests waiting.
  setViewCount(id: string, count: number, label: string): void {
    const entry = this.views.find((view) => view.id === id);
    if (!entry) return;
    entry.count.replaceChildren(...(count > 0 ? [badge(String(count), 'accent', { title: label })] : []));
    named(entry.button, count > 0 ? `${entry.label.textContent} (${count} ${label})` : (entry.label.textContent ?? ''));
  }

  // The least width `element` needs while it is the view shown, such as
  // two chat panes side by side; `widthsChanged` tells when it changes.
  setLeastWidth(element: HTMLElement, width: () => number): void {
    this.leastWidths.set(element, width);
    this.layout();
  }

  widthsChanged(): void {
    this.layout();
  }

  // Shows a view in the pane; `id` marks its sidebar entry as the current one.
  showView(element: HTMLElement, id: string | null = null): void {
    this.closeOverlay();
    if (this.peek === 'sidebar') this.peek = null;
    if (this.pane.firstChild !== element) this.pane.replaceChildren(element);
    this.current = id;
    for (const view of this.views) view.button.setAttribute('aria-current', String(view.id === id ? 'page' : false));
    this.layout();
  }

  get currentView(): string | null {
    return this.current;
  }

  // The settings page, loaded once and drawn while hidden.
  private settingsPage(): Promise<SettingsOverlay> {
    this.settings ??= this.loadSettings().then((page) => {
      this.overlay.replaceChildren(page.element);
      if (this.overlay.hidden) page.show();
      return page;
    });
    return this.settings;
  }

  openSettings(category?: string): void {
    this.overlay.hidden = false;
    const opener = document.activeElement instanceof HTMLElement && !this.overlay.contains(document.activeElement) ? document.activeElement : null;
    this.settingsPage().then(
      (page) => {
        if (this.overlay.hidden) return;
        page.show(category);
        // The focus moves into the settings, and comes back when they close.
        if (opener) this.returnFocus = opener;
        if (!this.overlay.contains(document.activeElement)) this.overlay.querySelector<HTMLElement>('[aria-current=page]')?.focus();
      },
      (error) => {
        this.settings = null;
        this.closeOverlay();
        this.notify(`The settings could not be loaded: ${String(error)}`);
      },
    );
  }

  closeOverlay(): void {
    if (this.overlay.hidden) return;
    this.overlay.hidden = true;
    if (this.returnFocus?.isConnected) this.returnFocus.focus();
    this.returnFocus = null;
  }

  // In a narrow window the sidebar's icons stay, and its whole self opens
  // over the panes and closes again.
  toggleSidebar(): void {
    if (this.root.dataset.sidebar === 'icons') this.peekAt(this.peek === 'sidebar' ? null : 'sidebar');
    else this.prefs.updateView({ sidebar: !this.prefs.view.sidebar });
  }

  private peekAt(peek: 'sidebar' | 'dock' | null): void {
    this.peek = peek;
    this.layout();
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
    if (this.peek === 'dock') this.peek = null;
    this.layout();
  }

  // Shows a failure text until dismissed.
  notify(text: string): void {
    const notice = h('div', { class: 'notice' }, h('span', { class: 'notice-text' }, text));
    notice.append(iconButton(X, 'Dismiss', () => notice.remove()));
    this.notices.append(notice);
  }

  private addEntry(id: string, button: HTMLButtonElement, offered: () => boolean, prepare?: NavEntry['prepare']): void {
    const count = h('span', { class: 'nav-item-count' });
    button.append(count);
    const label = button.querySelector<HTMLElement>('.nav-item-label') ?? button;
    named(button, label.textContent ?? '');
    this.views.push({ id, button, label, count, offered, prepare });
    this.nav.append(button);
    this.layout();
  }

  private layout(): void {
    for (const view of this.views) view.button.hidden = !view.offered();
    for (const action of this.actions) action.button.hidden = !action.offered();
    document.documentElement.dataset.density = this.prefs.settings.density;
    const shown = this.pane.firstElementChild;
    const least = shown instanceof HTMLElement ? this.leastWidths.get(shown) : undefined;
    const panesMinWidth = Math.max(PANES_MIN_WIDTH, least?.() ?? 0);
    const widths = shellWidths(window.innerWidth, this.prefs.view.sidebar, this.prefs.view.dockWidth, panesMinWidth);
    const dock = this.dock.hidden ? 'closed' : widths.dock === 'tab' ? 'tab' : 'open';
    if ((this.peek === 'sidebar' && widths.sidebar !== 'icons') || (this.peek === 'dock' && dock !== 'tab')) this.peek = null;
    this.root.dataset.sidebar = widths.sidebar;
    this.root.dataset.dock = dock;
    this.root.dataset.peek = this.peek ?? '';
    this.drawDockTab(dock === 'tab');
    // With the icons alone, each names itself on hover.
    for (const item of this.root.querySelectorAll<HTMLElement>('.sidebar-nav .nav-item, .sidebar-foot .nav-item')) {
      item.title = widths.sidebar === 'icons' ? (item.getAttribute('aria-label') ?? '') : '';
    }
    this.root.style.setProperty('--sidebar-width', `${SIDEBAR_WIDTHS[widths.sidebar]}px`);
    this.root.style.setProperty('--panes-min-width', `${panesMinWidth}px`);
    this.root.style.setProperty('--dock-width', `${widths.dockWidth}px`);
    this.root.style.setProperty('--dock-tab-width', `${DOCK_TAB_WIDTH}px`);
    this.root.style.setProperty('--sidebar-open-width', `${SIDEBAR_WIDTHS.open}px`);
  }

  private drawDockTab(shown: boolean): void {
    this.dockTab.hidden = !shown;
    if (!shown) return;
    const [name, node] = DOCK_NAMES[this.prefs.view.dock];
    const open = this.peek === 'dock';
    this.dockTab.setAttribute('aria-expanded', String(open));
    this.dockTab.title = open ? `Fold the ${name.toLowerCase()} back to its tab` : `Open the ${name.toLowerCase()} over the panes`;
    if (this.dockTab.dataset.dock !== this.prefs.view.dock) {
      this.dockTab.dataset.dock = this.prefs.view.dock;
      this.dockTab.replaceChildren(icon(node), h('span', { class: 'dock-tab-label' }, name));
    }
  }
}

// A sidebar entry keeps its name when only its icon shows.
function named(button: HTMLButtonElement, name: string): HTMLButtonElement {
  button.setAttribute('aria-label', name);
  return button;
}
