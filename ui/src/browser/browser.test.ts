import { describe, expect, it } from 'vitest';
import type { Call } from '../contract/call';
import { Preferences, type KeyValueStore } from '../prefs';
import { BROWSER_SETTINGS_KEY, ONLY_LOCAL } from './address';
import { COMMON_DEV_PORTS, PreviewBrowser } from './browser';
import { BrowserDock } from './dock';

function memoryStore(items: Record<string, string> = {}): KeyValueStore {
  return { getItem: (key) => items[key] ?? null, setItem: (key, value) => void (items[key] = value) };
}

function bridge(open: number[] = []) {
  const calls: Array<[string, unknown]> = [];
  const call = (async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push([cmd, args]);
    switch (cmd) {
      case 'preview_token':
        return 'tok';
      case 'set_workspace_root':
      case 'preview_set_root':
        return null;
      case 'services_list':
        return [{ name: 'web', port: 5173 }, { name: 'api', port: 9000 }];
      case 'dev_servers_probe':
        return (args.ports as number[]).filter((port) => open.includes(port));
      default:
        throw `unexpected ${cmd}`;
    }
  }) as Call;
  return { call, calls };
}

describe('preview browser', () => {
  it('serves project files through the scheme, setting the project as root first', async () => {
    const { call, calls } = bridge();
    let project: string | null = '/work/p';
    const browser = new PreviewBrowser({ call, store: memoryStore(), projectFolder: () => project });
    await browser.go('docs/index.html');
    await browser.go('/about.html');
    expect(browser.source).toBe('corvandel-preview://localhost/tok/about.html');
    expect(browser.address).toBe('/about.html');
    project = '/work/q';
    await browser.go('index.html');
    expect(calls).toEqual([
      ['set_workspace_root', { path: '/work/p' }],
      ['preview_set_root', { root: '/work/p' }],
      ['preview_token', {}],
      ['set_workspace_root', { path: '/work/q' }],
      ['preview_set_root', { root: '/work/q' }],
    ]);
    expect(browser.recent.map(([address]) => address)).toEqual(['/index.html', '/about.html', '/docs/index.html']);
  });

  it("without a chosen project uses the window's own root", async () => {
    const { call, calls } = bridge();
    const browser = new PreviewBrowser({ call, store: memoryStore(), projectFolder: () => null });
    await browser.go('');
    expect(calls).toEqual([['preview_token', {}]]);
    expect(browser.source).toBe('corvandel-preview://localhost/tok/index.html');
  });

  it('opens local servers directly and refuses other addresses without a call', async () => {
    const { call, calls } = bridge();
    const browser = new PreviewBrowser({ call, store: memoryStore(), projectFolder: () => null });
    await browser.go('localhost:3000');
    expect(browser.source).toBe('http://localhost:3000/');
    await browser.go('https://example.com');
    expect(browser.error).toBe(ONLY_LOCAL);
    expect(browser.source).toBe('http://localhost:3000/');
    expect(calls).toEqual([]);
  });

  it('shows a refusal of the root and loads nothing', async () => {
    const refused = 'Preview only serves the project this window has open';
    const call = (async (cmd: string) => (cmd === 'preview_set_root' ? Promise.reject(refused) : null)) as Call;
    const browser = new PreviewBrowser({ call, store: memoryStore(), projectFolder: () => '/work/p' });
    await browser.go('index.html');
    expect(browser.error).toBe(refused);
    expect(browser.source).toBeNull();
    expect(browser.loads).toBe(0);
  });

  it('reloads by loading the same source again', async () => {
    const browser = new PreviewBrowser({ call: bridge().call, store: memoryStore(), projectFolder: () => null });
    browser.reload();
    expect(browser.loads).toBe(0);
    await browser.go('localhost:3000');
    browser.reload();
    expect(browser.loads).toBe(2);
    expect(browser.source).toBe('http://localhost:3000/');
  });

  it('opens the default address first and offers the servers that answer, named by the project', async () => {
    const { call, calls } = bridge([5173, 3000]);
    const store = memoryStore({ [BROWSER_SETTINGS_KEY]: '{"defaultAddress":"http://localhost:3000/"}' });
    const browser = new PreviewBrowser({ call, store, projectFolder: () => '/work/p' });
    await browser.opened();
    expect(browser.source).toBe('http://localhost:3000/');
    expect(calls[0]).toEqual(['services_list', { cwd: '/work/p' }]);
    expect(calls[1]).toEqual(['dev_servers_probe', { ports: [5173, 9000, ...COMMON_DEV_PORTS.filter((port) => port !== 5173)] }]);
    expect(browser.servers).toEqual([
      { name: 'web', port: 5173 },
      { name: 'localhost:3000', port: 3000 },
    ]);
  });

  it('detects no servers when told not to', async () => {
    const { call, calls } = bridge([3000]);
    const store = memoryStore({ [BROWSER_SETTINGS_KEY]: '{"detectServers":false}' });
    await new PreviewBrowser({ call, store, projectFolder: () => null }).opened();
    expect(calls.map(([cmd]) => cmd)).toEqual(['preview_token']);
  });
});

describe('preview dock', () => {
  function setup() {
    const store = memoryStore();
    const prefs = new Preferences(store);
    const frame = {
      shown: null as HTMLElement | null,
      showDock: (panel: HTMLElement) => void (frame.shown = panel),
      hideDock: () => void (frame.shown = null),
      shows: (panel: HTMLElement) => frame.shown === panel,
    };
    const focused: string[] = [];
    const view = { element: { preview: true } as unknown as HTMLElement, focusAddress: () => void focused.push('address') };
    const browser = new PreviewBrowser({ call: bridge().call, store, projectFolder: () => null });
    const dock = new BrowserDock(prefs, browser, frame, () => view);
    return { prefs, frame, dock, focused, view };
  }

  it('is offered only in advanced mode, and hides when advanced mode ends', async () => {
    const { prefs, frame, dock, view } = setup();
    await dock.toggle();
    expect(frame.shown).toBeNull();
    prefs.updateSettings({ advancedMode: true });
    await dock.toggle();
    expect(frame.shown).toBe(view.element);
    expect(prefs.view.dock).toBe('browser');
    prefs.updateSettings({ advancedMode: false });
    expect(frame.shown).toBeNull();
  });

  it('gives the address focus only while shown, and shows again after another panel took the dock', async () => {
    const { prefs, frame, dock, focused, view } = setup();
    prefs.updateSettings({ advancedMode: true });
    dock.focusAddress();
    await dock.toggle();
    dock.focusAddress();
    expect(focused).toEqual(['address']);
    const terminal = { terminal: true } as unknown as HTMLElement;
    frame.showDock(terminal);
    expect(dock.shown).toBe(false);
    dock.hide();
    expect(frame.shown).toBe(terminal);
    await dock.toggle();
    expect(frame.shown).toBe(view.element);
  });
});
