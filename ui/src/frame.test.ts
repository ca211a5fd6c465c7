// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { h } from './dom';
import { Frame, shellWidths, VIEWS_READY_MARK, type SettingsOverlay } from './frame';
import { Preferences } from './prefs';
import { Inbox } from './kit/icons';
import { loadStyles } from './testing/styles';

function memoryStore() {
  const items = new Map<string, string>();
  return { getItem: (key: string) => items.get(key) ?? null, setItem: (key: string, value: string) => void items.set(key, value) };
}

function settingsPage(): SettingsOverlay & { shown: string[] } {
  const element = h('div', {}, h('button', { type: 'button', 'aria-current': 'page' }, 'General'));
  const shown: string[] = [];
  return { element, shown, show: (category) => void shown.push(category ?? '') };
}

const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

function frameWith(loadSettings: () => Promise<SettingsOverlay> = () => Promise.resolve(settingsPage())) {
  const prefs = new Preferences(memoryStore());
  const frame = new Frame(prefs, loadSettings);
  document.body.append(frame.root);
  return { prefs, frame };
}

afterEach(() => document.body.replaceChildren());

function resize(width: number): void {
  Object.defineProperty(window, 'innerWidth', { configurable: true, value: width });
  window.dispatchEvent(new Event('resize'));
}

describe('the frame', () => {
  it('offers Home at once and marks the view shown as the current entry', () => {
    const { frame } = frameWith();
    const view = h('div', {}, 'Approvals page');
    frame.addView('Approvals', 'approvals', Inbox, () => true, () => frame.showView(view, 'approvals'));
    const entry = (id: string) => frame.root.querySelector(`[data-view=${id}]`) as HTMLButtonElement;
    expect(entry('home')).not.toBeNull();
    entry('approvals').click();
    expect([entry('home').getAttribute('aria-current'), entry('approvals').getAttribute('aria-current')]).toEqual(['false', 'page']);
    frame.showHome();
    expect(frame.currentView).toBe('home');
  });

  it('shows a view only while it is offered, and its count in its name', () => {
    const { prefs, frame } = frameWith();
    frame.addView('Gate', 'gate', Inbox, () => prefs.settings.advancedMode, () => undefined);
    const entry = frame.root.querySelector('[data-view=gate]') as HTMLButtonElement;
    expect(entry.hidden).toBe(true);
    prefs.updateSettings({ advancedMode: true });
    expect(entry.hidden).toBe(false);
    frame.setViewCount('gate', 2, 'waiting');
    expect([entry.getAttribute('aria-label'), entry.querySelector('.badge')?.textContent]).toEqual(['Gate (2 waiting)', '2']);
    frame.setViewCount('gate', 0, 'waiting');
    expect([entry.getAttribute('aria-label'), entry.querySelector('.badge')]).toEqual(['Gate', null]);
  });

  it('moves the focus into the settings and back to the opener when they close', async () => {
    const page = settingsPage();
    const { frame } = frameWith(() => Promise.resolve(page));
    const opener = h('button', { type: 'button' }, 'Open');
    document.body.append(opener);
    opener.focus();
    frame.openSettings('agents');
    await settled();
    expect([page.shown, document.activeElement?.textContent]).toEqual([['agents'], 'General']);
    frame.closeOverlay();
    expect(document.activeElement).toBe(opener);
  });

  // The first click on a view waited for its code, its data and the fonts
  // of its first paint; the window makes them ready while idle after Home.
  it('makes the settings and each offered view ready in idle slots after Home, lays each out unseen, then marks it', async () => {
    const page = settingsPage();
    let loads = 0;
    const { frame } = frameWith(() => {
      loads += 1;
      return Promise.resolve(page);
    });
    const dot = h('div', { class: 'dot' }, 'Dot page');
    const prepared: string[] = [];
    let releaseData: () => void = () => undefined;
    const data = new Promise<void>((resolve) => (releaseData = resolve));
    frame.addView('Dot', 'dot', Inbox, () => true, () => undefined, async () => {
      prepared.push('dot');
      await data;
      return dot;
    });
    frame.addView('Board', 'board', Inbox, () => false, () => undefined, () => {
      prepared.push('board');
      return null;
    });
    frame.addView('Gate', 'gate', Inbox, () => true, () => undefined);
    const staged: Node[] = [];
    new MutationObserver((records) => records.forEach((record) => staged.push(...record.addedNodes))).observe(frame.root.querySelector('.view-staging')!, { childList: true });
    let idle: () => void = () => undefined;
    const firstSlot = new Promise<void>((resolve) => (idle = resolve));
    let slots = 0;
    const slot = () => (++slots === 1 ? firstSlot : Promise.resolve());
    performance.clearMarks(VIEWS_READY_MARK);

    const ready = frame.prepareViews([() => prepared.push('panel')], slot);
    await settled();
    expect([loads, prepared]).toEqual([0, []]);
    idle();
    await settled();
    expect([loads, prepared]).toEqual([1, ['dot', 'panel']]);
    // Ready once the views' data is in and each was laid out.
    expect(performance.getEntriesByName(VIEWS_READY_MARK)).toHaveLength(0);
    releaseData();
    await ready;
    expect(performance.getEntriesByName(VIEWS_READY_MARK)).toHaveLength(1);
    expect(staged).toEqual([page.element, dot]);
    // The settings page went back to its hidden overlay, drawn; the view
    // left the staging.
    const overlay = frame.root.querySelector<HTMLElement>('.overlay')!;
    expect([page.element.parentElement, overlay.hidden, page.shown, dot.isConnected]).toEqual([overlay, true, [''], false]);

    frame.openSettings('agents');
    await settled();
    expect([loads, page.shown]).toEqual([1, ['', 'agents']]);
  });

  it('says why the settings could not load, and tries again on the next opening', async () => {
    let attempts = 0;
    const { frame } = frameWith(() => (++attempts === 1 ? Promise.reject(new Error('chunk missing')) : Promise.resolve(settingsPage())));
    frame.openSettings();
    await settled();
    expect(frame.root.querySelector('.notice-text')?.textContent).toBe('The settings could not be loaded: Error: chunk missing');
    expect((frame.root.querySelector('.overlay') as HTMLElement).hidden).toBe(true);
    frame.openSettings();
    await settled();
    expect([attempts, (frame.root.querySelector('.overlay') as HTMLElement).hidden]).toEqual([2, false]);
  });

  it.each([
    [1920, true, 520, 480, 'open', 'beside', 520],
    [1100, true, 520, 480, 'open', 'beside', 372],
    [1099, true, 520, 480, 'icons', 'beside', 520],
    [900, true, 520, 480, 'icons', 'beside', 368],
    [900, false, 520, 480, 'closed', 'beside', 420],
    [1920, true, 5000, 480, 'open', 'beside', 1192],
    // Two panes side by side: the dock narrows, then stands as a tab and
    // opens over the panes as wide as chosen.
    [1280, true, 520, 640, 'open', 'beside', 392],
    [900, true, 520, 640, 'icons', 'tab', 520],
    [700, true, 520, 480, 'icons', 'tab', 490],
    [700, true, 1000, 480, 'icons', 'tab', 490],
  ])('shares a %i px window: sidebar chosen %s, dock %i px, panes %i px', (width, chosen, dock, panes, sidebar, place, dockWidth) => {
    expect(shellWidths(width, chosen, dock, panes)).toEqual({ sidebar, dock: place, dockWidth });
  });

  it('opens the whole sidebar, and the dock from its tab, over the panes of a narrow window', () => {
    const unload = loadStyles();
    resize(900);
    const { prefs, frame } = frameWith();
    const root = frame.root;
    const chats = h('div', {}, 'two panes');
    let least = 640;
    frame.setLeastWidth(chats, () => least);
    frame.showView(chats);
    prefs.updateView({ dock: 'terminal' });
    frame.showDock(h('div', {}, 'terminal'));
    const tab = root.querySelector<HTMLButtonElement>('.dock-tab')!;
    const shown = (selector: string) => getComputedStyle(root.querySelector(selector)!);
    expect([root.dataset.dock, tab.hidden, tab.textContent, shown('.dock').visibility]).toEqual(['tab', false, 'Terminal', 'hidden']);
    expect(getComputedStyle(root).gridTemplateColumns).toBe('var(--sidebar-width) minmax(var(--panes-min-width), 1fr) var(--dock-tab-width)');
    tab.click();
    expect([root.dataset.peek, tab.getAttribute('aria-expanded'), shown('.dock').visibility, shown('.dock').position]).toEqual(['dock', 'true', 'visible', 'absolute']);
    root.querySelector('.pane')!.dispatchEvent(new Event('pointerdown', { bubbles: true }));
    expect([root.dataset.peek, shown('.dock').visibility]).toEqual(['', 'hidden']);

    root.querySelector<HTMLButtonElement>('[aria-label="Toggle sidebar"]')!.click();
    expect([root.dataset.sidebar, root.dataset.peek, shown('.sidebar-section').display, shown('.sidebar').position]).toEqual(['icons', 'sidebar', 'block', 'absolute']);
    root.querySelector('.sidebar')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect([root.dataset.peek, shown('.sidebar-section').display]).toEqual(['', 'none']);
    expect(prefs.view.sidebar).toBe(true);

    // One pane leaves the dock its room beside it.
    least = 320;
    frame.widthsChanged();
    expect([root.dataset.dock, tab.hidden, shown('.dock').visibility]).toEqual(['open', true, 'visible']);
    unload();
  });

  it('shows the sidebar as icons in a narrow window, the panes keeping their least width and no control clipped', () => {
    const unload = loadStyles();
    resize(900);
    const { frame } = frameWith();
    frame.showDock(h('div', {}, 'terminal'));
    const style = (selector: string) => getComputedStyle(frame.root.querySelector(selector) as Element);
    const root = frame.root;
    expect([root.dataset.sidebar, root.style.getPropertyValue('--sidebar-width'), root.style.getPropertyValue('--dock-width')]).toEqual(['icons', '52px', '368px']);
    expect(getComputedStyle(root).gridTemplateColumns).toBe('var(--sidebar-width) minmax(var(--panes-min-width), 1fr) var(--dock-width)');
    expect(root.style.getPropertyValue('--panes-min-width')).toBe('480px');
    expect([style('.sidebar .nav-item-label').display, style('.sidebar-section').display, style('.sidebar-brand-name').display]).toEqual(['none', 'none', 'none']);
    const home = root.querySelector('[data-view=home]') as HTMLElement;
    expect([home.getAttribute('aria-label'), home.title]).toEqual(['Home', 'Home']);

    resize(1920);
    expect([root.dataset.sidebar, root.style.getPropertyValue('--sidebar-width'), home.title]).toEqual(['open', '248px', '']);
    expect(style('.sidebar .nav-item-label').display).not.toBe('none');

    const tools = h('div', { class: 'toolbar' }, h('select', { class: 'input select' }), h('input', { class: 'input' }));
    const pane = h('div', { class: 'chat-pane' }, tools);
    document.body.append(pane);
    const [choice, text] = [...tools.children].map((control) => getComputedStyle(control));
    expect([choice.flexShrink, text.minWidth, getComputedStyle(pane).minWidth]).toEqual(['0', 'min(10em, 100%)', '320px']);
    unload();
  });
});
