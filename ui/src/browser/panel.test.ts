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
});
