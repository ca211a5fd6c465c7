import { describe, expect, it, vi } from 'vitest';
import { ACTIONS, ActionRegistry, runMenuAction } from './actions';
import { chordLabel, chordOf, type KeyPress } from './chords';

function press(key: string, mods: Partial<KeyPress> = {}): KeyPress {
  return { key, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods };
}

describe('action table', () => {
  it('holds each id once, with chords in the shared notation', () => {
    const ids = ACTIONS.map((action) => action.id);
    expect(new Set(ids).size).toBe(ids.length);
    for (const { chord } of ACTIONS) {
      if (chord !== undefined) expect(chord).toMatch(/^cmd-(alt-)?(shift-)?[^A-Z]$/);
    }
    const byId = new Map(ACTIONS.map((action) => [action.id, action]));
    expect(byId.get('window.close')).toEqual({ id: 'window.close', title: 'Close window', chord: 'cmd-shift-w' });
    expect(byId.get('view.split')?.chord).toBe('cmd-\\');
    expect(byId.get('files.quickOpen')?.title).toBe('Open file…');
    expect(byId.get('app.settings')?.chord).toBe('cmd-,');
    expect(byId.get('app.quit')?.chord).toBeUndefined();
    // The only chord two actions share.
    const shared = ACTIONS.filter((action) => action.chord === 'cmd-w').map((action) => action.id);
    expect(shared).toEqual(['files.closeTab', 'terminal.closeTab']);
  });
});

describe('running actions', () => {
  function registry() {
    const ran: string[] = [];
    const actions = new ActionRegistry();
    let fileOpen = false;
    actions.register('files.closeTab', () => void ran.push('files.closeTab'), () => fileOpen);
    actions.register('terminal.closeTab', () => void ran.push('terminal.closeTab'));
    actions.register('help.shortcuts', () => void ran.push('help.shortcuts'));
    actions.register('app.settings', () => void ran.push('app.settings'));
    return { actions, ran, openFile: () => (fileOpen = true) };
  }

  it('runs the first registered action with the chord whose condition allows it', () => {
    const { actions, ran, openFile } = registry();
    actions.runByChord('cmd-w');
    openFile();
    actions.runByChord('cmd-w');
    expect(ran).toEqual(['terminal.closeTab', 'files.closeTab']);
  });

  it('runs menu actions by id or by chord; unknown ones do nothing', () => {
    const { actions, ran } = registry();
    const selectAll = vi.fn();
    for (const payload of [
      { command: 'help.shortcuts' },
      { key: 'cmd-,' },
      { command: 'no.such' },
      { command: 'files.save' }, // in the table, but not registered
      { key: 'cmd-s' },
      { key: 'cmd-q' },
      null,
      'cmd-w',
    ]) {
      runMenuAction(actions, payload, selectAll);
    }
    expect(ran).toEqual(['help.shortcuts', 'app.settings']);
    expect(selectAll).not.toHaveBeenCalled();
  });

  it('selects all for cmd-a unless an action has that chord', () => {
    const { actions } = registry();
    const selectAll = vi.fn();
    runMenuAction(actions, { key: 'cmd-a' }, selectAll);
    expect(selectAll).toHaveBeenCalledOnce();
  });

  it('refuses ids outside the table and double registration', () => {
    const actions = new ActionRegistry();
    expect(() => actions.register('made.up', () => undefined)).toThrow();
    actions.register('chat.new', () => undefined);
    expect(() => actions.register('chat.new', () => undefined)).toThrow();
  });
});

describe('chords', () => {
  it.each([
    [press('W', { ctrlKey: true, shiftKey: true }), 'cmd-shift-w'],
    [press('w', { metaKey: true }), 'cmd-w'],
    [press('=', { ctrlKey: true }), 'cmd-='],
    [press('-', { ctrlKey: true }), 'cmd--'],
    [press('\\', { ctrlKey: true }), 'cmd-\\'],
    [press(',', { ctrlKey: true }), 'cmd-,'],
    [press('k', { ctrlKey: true, altKey: true, shiftKey: true }), 'cmd-alt-shift-k'],
    [press('Control', { ctrlKey: true }), null],
    [press('Shift', { ctrlKey: true, shiftKey: true }), null],
  ])('reads %o as %s', (keyPress, chord) => {
    expect(chordOf(keyPress)).toBe(chord);
  });

  it.each([
    ['cmd-shift-w', 'Ctrl+Shift+W'],
    ['cmd--', 'Ctrl+-'],
    ['cmd-=', 'Ctrl+='],
    ['cmd-\\', 'Ctrl+\\'],
  ])('labels %s as %s', (chord, label) => {
    expect(chordLabel(chord)).toBe(label);
  });
});
