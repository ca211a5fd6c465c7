import { describe, expect, it } from 'vitest';
import { PANES_KEY, PaneLayout, readPaneState, startupPanes, type PaneState } from './layout';

function memoryStore() {
  const values = new Map<string, string>();
  return { getItem: (key: string) => values.get(key) ?? null, setItem: (key: string, value: string) => void values.set(key, value), values };
}

describe('chat panes', () => {
  it('splits into a focused empty second pane and unsplits to the focused one', () => {
    const layout = new PaneLayout(memoryStore(), { chats: ['a'], focused: 0, orientation: 'side' });
    layout.toggleSplit();
    expect(layout.state).toEqual({ chats: ['a', null], focused: 1, orientation: 'side' });
    layout.show('b');
    layout.focus(0);
    layout.toggleSplit();
    expect(layout.state).toEqual({ chats: ['a'], focused: 0, orientation: 'side' });
    layout.toggleSplit();
    layout.show('b');
    layout.toggleSplit();
    expect(layout.state.chats).toEqual(['b']);
  });

  it.each([
    ['focus of a missing second pane does nothing', ['a'], 0, (layout: PaneLayout) => layout.focus(1), { chats: ['a'], focused: 0 }],
    ['focus moves between two panes', ['a', 'b'], 0, (layout: PaneLayout) => layout.focus(1), { chats: ['a', 'b'], focused: 1 }],
    ['closing the focused pane keeps the other', ['a', 'b'], 0, (layout: PaneLayout) => layout.closePane(), { chats: ['b'], focused: 0 }],
    ['closing the last pane does nothing', ['a'], 0, (layout: PaneLayout) => layout.closePane(), { chats: ['a'], focused: 0 }],
    ['showing a chat another pane has focuses that pane', ['a', 'b'], 0, (layout: PaneLayout) => layout.show('b'), { chats: ['a', 'b'], focused: 1 }],
    ['showing a new chat replaces the focused one', ['a', 'b'], 1, (layout: PaneLayout) => layout.show('c'), { chats: ['a', 'c'], focused: 1 }],
    ['a chat beside the only pane opens a second one', ['a'], 0, (layout: PaneLayout) => layout.showBeside(0, 'n'), { chats: ['a', 'n'], focused: 1 }],
    ['a chat beside the second pane takes the first', ['a', 'b'], 1, (layout: PaneLayout) => layout.showBeside(1, 'n'), { chats: ['n', 'b'], focused: 0 }],
    ['a deleted chat empties its pane', ['a', 'b'], 1, (layout: PaneLayout) => layout.forget('a'), { chats: [null, 'b'], focused: 1 }],
  ] as const)('%s', (_name, chats, focused, act, expected) => {
    const layout = new PaneLayout(memoryStore(), { chats: [...chats], focused, orientation: 'side' });
    act(layout);
    expect(layout.state).toEqual({ ...expected, orientation: 'side' });
  });

  it('keeps its state for the next start, orientation included', () => {
    const store = memoryStore();
    const layout = new PaneLayout(store);
    layout.show('a');
    layout.toggleSplit();
    layout.toggleOrientation();
    expect(PaneLayout.stored(store)).toEqual({ chats: ['a', null], focused: 1, orientation: 'stacked' });
    expect(store.values.has(PANES_KEY)).toBe(true);
  });

  it.each([
    [{ chats: ['a', 'b'], focused: 1, orientation: 'stacked' }, { chats: ['a', 'b'], focused: 1, orientation: 'stacked' }],
    [{ chats: ['a', 7], focused: 5, orientation: 'diagonal' }, { chats: ['a', null], focused: 0, orientation: 'side' }],
    [{ chats: [], focused: 0 }, null],
    [{ chats: ['a', 'b', 'c'] }, null],
    ['panes', null],
  ])('reads the stored %j', (stored, expected) => {
    expect(readPaneState(stored)).toEqual(expected);
  });
});

describe('startup', () => {
  const chats = [
    { id: 'old', updatedAt: 1 },
    { id: 'new', updatedAt: 9 },
  ];
  const split: PaneState = { chats: ['old', 'gone'], focused: 0, orientation: 'side' };

  it.each([
    ['a stored split comes back, without chats that are gone', split, 'home', chats, { ...split, chats: ['old', null] }],
    ['a single stored pane with launch home shows home', { chats: ['old'], focused: 0, orientation: 'side' }, 'home', chats, null],
    ['launch lastChat opens the most recently updated chat', null, 'lastChat', chats, { chats: ['new'], focused: 0, orientation: 'side' }],
    ['launch lastChat without chats shows home', null, 'lastChat', [], null],
  ] as const)('%s', (_name, stored, launch, saved, expected) => {
    expect(startupPanes(stored as PaneState | null, launch, saved)).toEqual(expected);
  });
});
