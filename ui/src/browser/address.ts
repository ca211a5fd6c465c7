// Addresses of the preview browser: a page of a development server on this
// computer, or a file of the project served through the preview scheme.
// The browser's own preferences and recent addresses live here too.
import { readJson, writeJson, type KeyValueStore } from '../prefs';

export type Address = { kind: 'web'; url: string } | { kind: 'project'; path: string };

export const BROWSER_SETTINGS_KEY = 'corvandel.simple.browser.settings';
export const LAST_URLS_KEY = 'corvandel.simple.browser.lastUrls';
export const RECENT_LIMIT = 40;
export const ONLY_LOCAL = 'The preview opens files of this project and servers on this computer.';

const PREVIEW_SCHEME = 'corvandel-preview';
const PROJECT_PAGE = 'index.html';
// The hosts the window's policy lets a frame show.
const LOCAL_HOST = /^(localhost|127\.0\.0\.1|[a-z0-9-]+(\.[a-z0-9-]+)*\.localhost)$/i;
const SCHEME = /^[a-z][a-z0-9+.-]*:/i;
const HOST_FIRST = /^(localhost|127\.0\.0\.1|[a-z0-9-]+(\.[a-z0-9-]+)*\.localhost)(:\d+)?([/?#]|$)/i;

function localWeb(text: string): Address | null {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  if (!LOCAL_HOST.test(url.hostname) || url.username !== '' || url.password !== '') return null;
  return { kind: 'web', url: url.href };
}

// What the address bar's text names, or null when the preview does not go
// there. Text without a scheme or a local host is a path in the project;
// none is the project's own page.
export function parseAddress(text: string): Address | null {
  const trimmed = text.trim();
  if (SCHEME.test(trimmed) && !HOST_FIRST.test(trimmed)) return localWeb(trimmed);
  if (HOST_FIRST.test(trimmed)) return localWeb(`http://${trimmed}`);
  // The scheme serves no page for the bare project folder.
  return { kind: 'project', path: trimmed.replace(/^\/+/, '') || PROJECT_PAGE };
}

// The text the address bar shows for an address.
export function addressText(address: Address): string {
  return address.kind === 'web' ? address.url : `/${address.path}`;
}

// A project path as a preview URL: each path step percent-encoded, a query
// or fragment kept as written.
export function previewUrl(token: string, path: string): string {
  const cut = path.search(/[?#]/);
  const steps = cut < 0 ? path : path.slice(0, cut);
  const rest = cut < 0 ? '' : path.slice(cut);
  const encoded = steps.split('/').map(encodeURIComponent).join('/');
  return `${PREVIEW_SCHEME}://localhost/${token}/${encoded}${rest}`;
}

export interface BrowserSettings {
  // Empty, or an address on this computer.
  defaultAddress: string;
  detectServers: boolean;
}

export const DEFAULT_BROWSER_SETTINGS: Readonly<BrowserSettings> = Object.freeze({ defaultAddress: '', detectServers: true });

// A default address must be a web address on this computer; anything else
// reads as none.
export function validDefaultAddress(text: string): string | null {
  if (text.trim() === '') return '';
  const address = parseAddress(text);
  return address?.kind === 'web' ? address.url : null;
}

export function readBrowserSettings(store: KeyValueStore): BrowserSettings {
  const raw = readJson(store, BROWSER_SETTINGS_KEY);
  const fields = typeof raw === 'object' && raw !== null && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {};
  const address = typeof fields.defaultAddress === 'string' ? validDefaultAddress(fields.defaultAddress) : null;
  return {
    defaultAddress: address ?? DEFAULT_BROWSER_SETTINGS.defaultAddress,
    detectServers: typeof fields.detectServers === 'boolean' ? fields.detectServers : DEFAULT_BROWSER_SETTINGS.detectServers,
  };
}

export function writeBrowserSettings(store: KeyValueStore, settings: BrowserSettings): void {
  writeJson(store, BROWSER_SETTINGS_KEY, settings);
}

// Recent addresses, newest first, as pairs of address and title.
export type Recent = [address: string, title: string];

export function readRecent(store: KeyValueStore): Recent[] {
  const raw = readJson(store, LAST_URLS_KEY);
  if (!Array.isArray(raw)) return [];
  const pairs = raw.filter(
    (entry): entry is Recent => Array.isArray(entry) && entry.length === 2 && typeof entry[0] === 'string' && typeof entry[1] === 'string',
  );
  return pairs.slice(0, RECENT_LIMIT);
}

export function rememberAddress(store: KeyValueStore, address: string, title: string): Recent[] {
  const recent = [[address, title] as Recent, ...readRecent(store).filter(([known]) => known !== address)].slice(0, RECENT_LIMIT);
  writeJson(store, LAST_URLS_KEY, recent);
  return recent;
}
