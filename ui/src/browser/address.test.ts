import { describe, expect, it } from 'vitest';
import type { KeyValueStore } from '../prefs';
import {
  BROWSER_SETTINGS_KEY,
  LAST_URLS_KEY,
  parseAddress,
  previewUrl,
  readBrowserSettings,
  readRecent,
  rememberAddress,
} from './address';

function memoryStore(items: Record<string, string> = {}): KeyValueStore & { items: Record<string, string> } {
  return { items, getItem: (key) => items[key] ?? null, setItem: (key, value) => void (items[key] = value) };
}

describe('preview addresses', () => {
  it.each([
    ['http://localhost:3000/app', { kind: 'web', url: 'http://localhost:3000/app' }],
    ['https://127.0.0.1:8443', { kind: 'web', url: 'https://127.0.0.1:8443/' }],
    ['localhost:5173', { kind: 'web', url: 'http://localhost:5173/' }],
    ['127.0.0.1:8080/x?y=1#z', { kind: 'web', url: 'http://127.0.0.1:8080/x?y=1#z' }],
    ['app.localhost:3000', { kind: 'web', url: 'http://app.localhost:3000/' }],
    ['HTTP://LOCALHOST:3000', { kind: 'web', url: 'http://localhost:3000/' }],
    ['index.html', { kind: 'project', path: 'index.html' }],
    ['  /docs/a b.html ', { kind: 'project', path: 'docs/a b.html' }],
    ['', { kind: 'project', path: 'index.html' }],
    [' / ', { kind: 'project', path: 'index.html' }],
    ['__head__/index.html', { kind: 'project', path: '__head__/index.html' }],
    ['https://example.com', null],
    ['http://localhost.example.com', null],
    ['http://[::1]:3000', null],
    ['http://user:secret@localhost:3000', null],
    ['file:///etc/passwd', null],
    ['javascript:alert(1)', null],
    ['corvandel-preview://localhost/token/index.html', null],
  ])('%j', (text, address) => {
    expect(parseAddress(text)).toEqual(address);
  });

  it('encodes each step of a project path and keeps its query and fragment', () => {
    expect(previewUrl('abc', 'docs/a b#c/d.html')).toBe('corvandel-preview://localhost/abc/docs/a%20b#c/d.html');
    expect(previewUrl('abc', 'docs/a b/c%.html?x=1')).toBe('corvandel-preview://localhost/abc/docs/a%20b/c%25.html?x=1');
    expect(previewUrl('abc', '')).toBe('corvandel-preview://localhost/abc/');
  });
});

describe('browser preferences', () => {
  it.each([
    [undefined, { defaultAddress: '', detectServers: true }],
    ['not json', { defaultAddress: '', detectServers: true }],
    ['{"defaultAddress":"localhost:3000","detectServers":false}', { defaultAddress: 'http://localhost:3000/', detectServers: false }],
    ['{"defaultAddress":"https://example.com","detectServers":"no"}', { defaultAddress: '', detectServers: true }],
    ['{"defaultAddress":"index.html"}', { defaultAddress: '', detectServers: true }],
  ])('stored %s reads as %j', (stored, settings) => {
    const store = memoryStore(stored === undefined ? {} : { [BROWSER_SETTINGS_KEY]: stored });
    expect(readBrowserSettings(store)).toEqual(settings);
  });

  it('keeps the newest 40 recent addresses once each, newest first', () => {
    const store = memoryStore();
    for (let i = 0; i < 45; i++) rememberAddress(store, `/page-${i}.html`, `Page ${i}`);
    rememberAddress(store, '/page-30.html', 'Again');
    const recent = readRecent(store);
    expect(recent).toHaveLength(40);
    expect(recent[0]).toEqual(['/page-30.html', 'Again']);
    expect(recent.filter(([address]) => address === '/page-30.html')).toHaveLength(1);
    expect(recent[39]).toEqual(['/page-5.html', 'Page 5']);
  });

  it('drops stored entries that are no address and title pair', () => {
    const store = memoryStore({ [LAST_URLS_KEY]: JSON.stringify([['/a', 'A'], ['/b'], 'c', ['/d', 4], ['/e', 'E']]) });
    expect(readRecent(store)).toEqual([
      ['/a', 'A'],
      ['/e', 'E'],
    ]);
  });
});
