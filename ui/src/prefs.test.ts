import { describe, expect, it } from 'vitest';
import {
  DEFAULT_SETTINGS,
  DEFAULT_TERMINAL,
  DEFAULT_VIEW,
  Preferences,
  SETTINGS_KEY,
  TERMINAL_KEY,
  VIEW_KEY,
  clampDockWidth,
  cleanFontFamily,
  normaliseSettings,
  normaliseTerminal,
  normaliseView,
  type KeyValueStore,
} from './prefs';
import { zoomAfter } from './zoom';

class MemoryStore implements KeyValueStore {
  readonly items = new Map<string, string>();
  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.items.set(key, value);
  }
}

describe('stored settings', () => {
  it('starts from the defaults when nothing usable is stored', () => {
    for (const raw of [undefined, null, 'text', 42, [], {}]) {
      expect(normaliseSettings(raw)).toEqual(DEFAULT_SETTINGS);
      expect(normaliseView(raw)).toEqual(DEFAULT_VIEW);
      expect(normaliseTerminal(raw)).toEqual(DEFAULT_TERMINAL);
    }
    expect(DEFAULT_SETTINGS).toEqual({
      theme: 'dark',
      zoom: 1,
      density: 'comfortable',
      expandTools: false,
      launch: 'home',
      autoCopyChatText: true,
      views: { board: false, agents: false, pairing: false },
      advancedMode: false,
    });
    expect(DEFAULT_VIEW).toEqual({ sidebar: true, dock: 'files', dockWidth: 520 });
    expect(DEFAULT_TERMINAL.fontFamily).toBe('"SFMono-Regular", "JetBrains Mono", Menlo, monospace');
  });

  it('keeps good values and replaces each wrong one with its default', () => {
    const read = normaliseSettings({
      theme: 'system',
      zoom: '1.3',
      density: 'dense',
      expandTools: 'yes',
      launch: 'lastChat',
      autoCopyChatText: false,
      views: { board: true, agents: 1, pairing: null },
      advancedMode: true,
    });
    expect(read).toEqual({
      theme: 'system',
      zoom: 1,
      density: 'comfortable',
      expandTools: false,
      launch: 'lastChat',
      autoCopyChatText: false,
      views: { board: true, agents: false, pairing: false },
      advancedMode: true,
    });
  });

  it.each([
    [2, 1.6],
    [0.1, 0.7],
    [1.23, 1.2],
    [1.25, 1.3],
    [Number.NaN, 1],
    [Infinity, 1],
  ])('reads a stored zoom of %s as %s', (stored, read) => {
    expect(normaliseSettings({ zoom: stored }).zoom).toBe(read);
  });

  it.each([
    [{ fontSize: 40 }, 'fontSize', 28],
    [{ fontSize: 2 }, 'fontSize', 9],
    [{ fontSize: 15 }, 'fontSize', 15],
    [{ scrollback: 10 }, 'scrollback', 500],
    [{ scrollback: 1e9 }, 'scrollback', 100000],
    [{ cursorStyle: 'beam' }, 'cursorStyle', 'bar'],
    [{ cursorStyle: 'underline' }, 'cursorStyle', 'underline'],
    [{ webgl: 0 }, 'webgl', true],
  ] as const)('reads terminal %o with %s %s', (stored, field, read) => {
    expect(normaliseTerminal(stored)[field]).toBe(read);
  });

  it('cleans a stored font list before it reaches a style', () => {
    expect(cleanFontFamily('  "Fira Code"; color: red\u0000 }<b>  ')).toBe('"Fira Code" color: red b');
    expect(cleanFontFamily('\u0007{};<>  ')).toBe(DEFAULT_TERMINAL.fontFamily);
    expect(cleanFontFamily(12)).toBe(DEFAULT_TERMINAL.fontFamily);
    expect(cleanFontFamily('a'.repeat(300))).toHaveLength(200);
    // Cut by characters, never inside one.
    expect(Array.from(cleanFontFamily('😀'.repeat(250)))).toHaveLength(200);
  });

  it('keeps the dock between 280 and 70 % of the window, never below 280', () => {
    expect(clampDockWidth(100, 1440)).toBe(280);
    expect(clampDockWidth(1200, 1000)).toBe(700);
    expect(clampDockWidth(600, 1000)).toBe(600);
    expect(clampDockWidth(600, 300)).toBe(280);
    expect(clampDockWidth(Number.NaN, 1000)).toBe(520);
  });

  it('survives unreadable storage and writes what it normalised', () => {
    const store = new MemoryStore();
    store.setItem(SETTINGS_KEY, '{not json');
    store.setItem(VIEW_KEY, JSON.stringify({ sidebar: false, dock: 'terminal', dockWidth: 640 }));
    store.setItem(TERMINAL_KEY, JSON.stringify({ fontSize: 40 }));
    const prefs = new Preferences(store);
    expect(prefs.settings).toEqual(DEFAULT_SETTINGS);
    expect(prefs.view).toEqual({ sidebar: false, dock: 'terminal', dockWidth: 640 });
    expect(prefs.terminal().fontSize).toBe(28);

    let changes = 0;
    prefs.onChange(() => changes++);
    prefs.updateSettings({ zoom: 5, theme: 'light' });
    expect(JSON.parse(store.getItem(SETTINGS_KEY) ?? '')).toMatchObject({ zoom: 1.6, theme: 'light' });
    expect(new Preferences(store).settings.theme).toBe('light');
    expect(changes).toBe(1);
    prefs.updateTerminal({ scrollback: 10, cursorStyle: 'block' });
    expect(JSON.parse(store.getItem(TERMINAL_KEY) ?? '')).toMatchObject({ fontSize: 28, scrollback: 500, cursorStyle: 'block' });
    expect(changes).toBe(2);
  });
});

describe('zoom steps', () => {
  it.each([
    [1, 'in', 1.1],
    [1.1, 'in', 1.2],
    [1.6, 'in', 1.6],
    [1, 'out', 0.9],
    [0.8, 'out', 0.7],
    [0.7, 'out', 0.7],
    [1.4, 'reset', 1],
  ] as const)('from %s, zoom %s gives %s', (from, change, to) => {
    expect(zoomAfter(from, change)).toBe(to);
  });

  it('never drifts off the tenths after many steps', () => {
    let zoom = 1;
    for (let i = 0; i < 5; i++) zoom = zoomAfter(zoom, 'in');
    for (let i = 0; i < 3; i++) zoom = zoomAfter(zoom, 'out');
    expect(zoom).toBe(1.2);
  });
});
