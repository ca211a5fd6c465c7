// Preferences the page keeps itself, as JSON in the web view's local
// storage. A stored value of the wrong type falls back to its default; a
// number out of range is clamped.

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export type Theme = 'dark' | 'light' | 'system';
export type Density = 'comfortable' | 'compact';
export type Launch = 'home' | 'lastChat';

export interface OptionalViews {
  board: boolean;
  agents: boolean;
  pairing: boolean;
}

export interface Settings {
  theme: Theme;
  zoom: number;
  density: Density;
  expandTools: boolean;
  launch: Launch;
  autoCopyChatText: boolean;
  views: OptionalViews;
  advancedMode: boolean;
}

export type Dock = 'files' | 'terminal' | 'git' | 'browser';

export interface ViewPrefs {
  sidebar: boolean;
  dock: Dock;
  dockWidth: number;
}

export type CursorStyle = 'bar' | 'block' | 'underline';

export interface TerminalPrefs {
  fontSize: number;
  fontFamily: string;
  cursorStyle: CursorStyle;
  cursorBlink: boolean;
  scrollback: number;
  webgl: boolean;
}

export const SETTINGS_KEY = 'corvandel.simple.settings';
export const VIEW_KEY = 'corvandel.simple.view';
export const TERMINAL_KEY = 'corvandel.simple.terminal';

export const ZOOM_MIN = 0.7;
export const ZOOM_MAX = 1.6;
export const DOCK_MIN_WIDTH = 280;
const DOCK_MAX_SHARE = 0.7;
const FONT_SIZE = { min: 9, max: 28 };
const SCROLLBACK = { min: 500, max: 100000 };
const FONT_FAMILY_LIMIT = 200;

export const DEFAULT_SETTINGS: Readonly<Settings> = Object.freeze({
  theme: 'dark',
  zoom: 1,
  density: 'comfortable',
  expandTools: false,
  launch: 'home',
  autoCopyChatText: true,
  views: Object.freeze({ board: false, agents: false, pairing: false }),
  advancedMode: false,
});

export const DEFAULT_VIEW: Readonly<ViewPrefs> = Object.freeze({ sidebar: true, dock: 'files', dockWidth: 520 });

export const DEFAULT_TERMINAL: Readonly<TerminalPrefs> = Object.freeze({
  fontSize: 13,
  fontFamily: '"SFMono-Regular", "JetBrains Mono", Menlo, monospace',
  cursorStyle: 'bar',
  cursorBlink: true,
  scrollback: 10000,
  webgl: true,
});

type Fields = Record<string, unknown>;

function fieldsOf(value: unknown): Fields {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Fields) : {};
}

function flag(value: unknown, fallback: boolean): boolean {
  return typeof value === 'boolean' ? value : fallback;
}

function oneOf<T extends string>(value: unknown, allowed: readonly T[], fallback: T): T {
  return typeof value === 'string' && (allowed as readonly string[]).includes(value) ? (value as T) : fallback;
}

function clamped(value: unknown, min: number, max: number, fallback: number): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return fallback;
  return Math.min(max, Math.max(min, value));
}

// Kept between 0.7 and 1.6, rounded to one decimal.
export function clampZoom(zoom: number): number {
  const inRange = clamped(zoom, ZOOM_MIN, ZOOM_MAX, DEFAULT_SETTINGS.zoom);
  return Math.round(inRange * 10) / 10;
}

// Between 280 and the larger of 280 and 70 % of the window's width.
export function clampDockWidth(width: number, windowWidth: number): number {
  const max = Math.max(DOCK_MIN_WIDTH, windowWidth * DOCK_MAX_SHARE);
  return clamped(width, DOCK_MIN_WIDTH, max, DEFAULT_VIEW.dockWidth);
}

// A font list goes into a style: it loses control characters and the
// characters that could end the declaration or the style.
export function cleanFontFamily(value: unknown): string {
  if (typeof value !== 'string') return DEFAULT_TERMINAL.fontFamily;
  const cleaned = value.replace(/[\p{Cc}{};<>]/gu, '').trim();
  const cut = Array.from(cleaned).slice(0, FONT_FAMILY_LIMIT).join('');
  return cut === '' ? DEFAULT_TERMINAL.fontFamily : cut;
}

export function normaliseSettings(raw: unknown): Settings {
  const fields = fieldsOf(raw);
  const views = fieldsOf(fields.views);
  const zoom = typeof fields.zoom === 'number' ? clampZoom(fields.zoom) : DEFAULT_SETTINGS.zoom;
  return {
    theme: oneOf(fields.theme, ['dark', 'light', 'system'], DEFAULT_SETTINGS.theme),
    zoom,
    density: oneOf(fields.density, ['comfortable', 'compact'], DEFAULT_SETTINGS.density),
    expandTools: flag(fields.expandTools, DEFAULT_SETTINGS.expandTools),
    launch: oneOf(fields.launch, ['home', 'lastChat'], DEFAULT_SETTINGS.launch),
    autoCopyChatText: flag(fields.autoCopyChatText, DEFAULT_SETTINGS.autoCopyChatText),
    views: {
      board: flag(views.board, DEFAULT_SETTINGS.views.board),
      agents: flag(views.agents, DEFAULT_SETTINGS.views.agents),
      pairing: flag(views.pairing, DEFAULT_SETTINGS.views.pairing),
    },
    advancedMode: flag(fields.advancedMode, DEFAULT_SETTINGS.advancedMode),
  };
}

// The dock's width is clamped against the window when the dock is laid out;
// stored, it only needs to be a number.
export function normaliseView(raw: unknown): ViewPrefs {
  const fields = fieldsOf(raw);
  const width = fields.dockWidth;
  return {
    sidebar: flag(fields.sidebar, DEFAULT_VIEW.sidebar),
    dock: oneOf(fields.dock, ['files', 'terminal', 'git', 'browser'], DEFAULT_VIEW.dock),
    dockWidth: typeof width === 'number' && Number.isFinite(width) ? width : DEFAULT_VIEW.dockWidth,
  };
}

export function normaliseTerminal(raw: unknown): TerminalPrefs {
  const fields = fieldsOf(raw);
  return {
    fontSize: clamped(fields.fontSize, FONT_SIZE.min, FONT_SIZE.max, DEFAULT_TERMINAL.fontSize),
    fontFamily: cleanFontFamily(fields.fontFamily),
    cursorStyle: oneOf(fields.cursorStyle, ['bar', 'block', 'underline'], DEFAULT_TERMINAL.cursorStyle),
    cursorBlink: flag(fields.cursorBlink, DEFAULT_TERMINAL.cursorBlink),
    scrollback: clamped(fields.scrollback, SCROLLBACK.min, SCROLLBACK.max, DEFAULT_TERMINAL.scrollback),
    webgl: flag(fields.webgl, DEFAULT_TERMINAL.webgl),
  };
}

// A stored JSON value; undefined when absent or unreadable.
export function readJson(store: KeyValueStore, key: string): unknown {
  try {
    const text = store.getItem(key);
    return text === null ? undefined : JSON.parse(text);
  } catch {
    return undefined;
  }
}

export function writeJson(store: KeyValueStore, key: string, value: unknown): void {
  try {
    store.setItem(key, JSON.stringify(value));
  } catch (error) {
    // A full or refused storage keeps the value for this page only.
    console.warn(`Could not store ${key}`, error);
  }
}

type Listener = () => void;

// The stored preferences of this page, with change listeners.
export class Preferences {
  private settingsValue: Settings;
  private viewValue: ViewPrefs;
  private readonly listeners = new Set<Listener>();

  constructor(private readonly store: KeyValueStore) {
    this.settingsValue = normaliseSettings(readJson(store, SETTINGS_KEY));
    this.viewValue = normaliseView(readJson(store, VIEW_KEY));
  }

  get settings(): Readonly<Settings> {
    return this.settingsValue;
  }

  get view(): Readonly<ViewPrefs> {
    return this.viewValue;
  }

  terminal(): TerminalPrefs {
    return normaliseTerminal(readJson(this.store, TERMINAL_KEY));
  }

  updateSettings(change: Partial<Settings>): void {
    this.settingsValue = normaliseSettings({ ...this.settingsValue, ...change });
    writeJson(this.store, SETTINGS_KEY, this.settingsValue);
    this.changed();
  }

  updateView(change: Partial<ViewPrefs>): void {
    this.viewValue = normaliseView({ ...this.viewValue, ...change });
    writeJson(this.store, VIEW_KEY, this.viewValue);
    this.changed();
  }

  updateTerminal(change: Partial<TerminalPrefs>): void {
    writeJson(this.store, TERMINAL_KEY, normaliseTerminal({ ...this.terminal(), ...change }));
    this.changed();
  }

  onChange(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed(): void {
    for (const listener of this.listeners) listener();
  }
}
