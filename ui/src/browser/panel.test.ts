// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import type { Call } from '../contract/call';
import { PreviewBrowser } from './browser';
import { BrowserPanel } from './panel';

describe('the preview pane', () => {
  it('says what it holds until a page has loaded in its frame', async () => {
    const call = (async (cmd: string) => (cmd === 'preview_token' ? 'tok' : null)) as Call;
    const browser = new PreviewBrowser({ call, store: { getItem: () => null, setItem: () => undefined }, projectFolder: () => null });
    const panel = new BrowserPanel(browser);
    const placeholder = panel.element.querySelector<HTMLElement>('.browser-placeholder')!;
    const frame = panel.element.querySelector('iframe')!;
    expect([placeholder.hidden, frame.hidden, placeholder.textContent]).toEqual([false, true, expect.stringContaining('Nothing is previewed yet')]);
    await browser.go('index.html');
    expect([placeholder.hidden, frame.hidden, placeholder.textContent]).toEqual([false, false, 'Loading /index.html…']);
    frame.dispatchEvent(new Event('load'));
    expect(placeholder.hidden).toBe(true);
    browser.reload();
    expect(placeholder.hidden).toBe(false);
  });

  // A native datalist pops up in the engine's colours, white in the dark
  // theme: the recent addresses are the page's own list.
  it('offers the recent addresses in a list of its own under the address, taken by arrows and Enter or a click', async () => {
    const stored = JSON.stringify([
      ['/docs/guide.html', 'Guide'],
      ['http://localhost:5173/', 'Vite app'],
      ['/index.html', '/index.html'],
    ]);
    const call = (async (cmd: string) => (cmd === 'preview_token' ? 'tok' : null)) as Call;
    const browser = new PreviewBrowser({ call, store: { getItem: () => stored, setItem: () => undefined }, projectFolder: () => null });
    const panel = new BrowserPanel(browser);
    document.body.append(panel.element);
    const address = panel.element.querySelector<HTMLInputElement>('.browser-address')!;
    const list = panel.element.querySelector<HTMLElement>('[role=listbox]')!;
    expect(panel.element.querySelector('datalist')).toBeNull();
    expect(list.hidden).toBe(true);

    address.focus();
    const options = () => [...list.querySelectorAll('[role=option]')].map((option) => option.textContent);
    expect([list.hidden, address.getAttribute('aria-expanded')]).toEqual([false, 'true']);
    expect(options()).toEqual(['/docs/guide.htmlGuide', 'http://localhost:5173/Vite app', '/index.html']);

    address.value = 'vite';
    address.dispatchEvent(new Event('input'));
    expect(options()).toEqual(['http://localhost:5173/Vite app']);
    address.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown' }));
    expect(list.querySelector('[aria-selected=true]')?.id).toBe(address.getAttribute('aria-activedescendant'));
    const enter = new KeyboardEvent('keydown', { key: 'Enter', cancelable: true });
    address.dispatchEvent(enter);
    expect(enter.defaultPrevented).toBe(true);
    await Promise.resolve();
    expect([browser.address, browser.source, list.hidden]).toEqual(['http://localhost:5173/', 'http://localhost:5173/', true]);

    address.value = 'guide';
    address.dispatchEvent(new Event('input'));
    list.querySelector<HTMLElement>('[role=option]')!.click();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect([browser.address, browser.source]).toEqual(['/docs/guide.html', 'corvandel-preview://localhost/tok/docs/guide.html']);

    address.dispatchEvent(new Event('input'));
    address.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(list.hidden).toBe(true);
    panel.element.remove();
  });
});
