// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { h } from './dom';
import { Frame, type SettingsOverlay } from './frame';
import { Preferences } from './prefs';
import { Inbox } from './kit/icons';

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
});
