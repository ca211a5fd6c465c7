// The action registry: named actions reached from the menu bar (by id or by
// chord in "menu-action" events), from key chords and from the page's own
// controls. The ids and chords are shared with the program's menu.

export interface ActionSpec {
  id: string;
  title: string;
  chord?: string;
}

export const ACTIONS: readonly ActionSpec[] = [
  { id: 'window.close', title: 'Close window', chord: 'cmd-shift-w' },
  { id: 'app.quit', title: 'Quit Corvandel' },
  { id: 'view.zoomIn', title: 'Zoom in', chord: 'cmd-=' },
  { id: 'view.zoomOut', title: 'Zoom out', chord: 'cmd--' },
  { id: 'view.resetZoom', title: 'Reset zoom', chord: 'cmd-0' },
  { id: 'help.shortcuts', title: 'Keyboard shortcuts' },
  { id: 'app.failover', title: 'Failover rules' },
  { id: 'app.analytics', title: 'Usage analytics' },
  { id: 'app.modelRouting', title: 'Model routing and task briefs' },
  { id: 'app.automations', title: 'Automations' },
  { id: 'view.browser', title: 'Toggle preview', chord: 'cmd-shift-b' },
  { id: 'browser.focusAddress', title: 'Focus preview address', chord: 'cmd-l' },
  { id: 'browser.reload', title: 'Reload preview' },
  { id: 'view.files', title: 'Toggle files', chord: 'cmd-shift-e' },
  { id: 'files.save', title: 'Save file', chord: 'cmd-s' },
  { id: 'files.closeTab', title: 'Close file', chord: 'cmd-w' },
  { id: 'files.quickOpen', title: 'Open file…', chord: 'cmd-p' },
  { id: 'view.terminal', title: 'Toggle terminal', chord: 'cmd-j' },
  { id: 'terminal.closeTab', title: 'Close terminal', chord: 'cmd-w' },
  { id: 'view.git', title: 'Toggle source control', chord: 'cmd-shift-g' },
  { id: 'app.connections', title: 'Connections (MCP servers)' },
  { id: 'app.remote', title: 'Pair a phone' },
  { id: 'app.skills', title: 'Skills and instructions' },
  { id: 'view.split', title: 'Split or unsplit chat', chord: 'cmd-\\' },
  { id: 'view.splitOrientation', title: 'Toggle split direction' },
  { id: 'view.focusPane1', title: 'Focus first chat pane', chord: 'cmd-1' },
  { id: 'view.focusPane2', title: 'Focus second chat pane', chord: 'cmd-2' },
  { id: 'view.closePane', title: 'Close chat pane' },
  { id: 'chat.stop', title: 'Stop the agent in the focused chat', chord: 'cmd-.' },
  { id: 'app.workflows', title: 'Workflows' },
  { id: 'chat.new', title: 'New chat', chord: 'cmd-n' },
  { id: 'view.sidebar', title: 'Toggle sidebar', chord: 'cmd-b' },
  { id: 'app.settings', title: 'Settings', chord: 'cmd-,' },
  { id: 'dot.open', title: 'Dot' },
  { id: 'view.closeOverlay', title: 'Close settings or panel' },
];

export interface Action extends ActionSpec {
  // When it says no, the action does not apply.
  when?: () => boolean;
  run: () => void | Promise<void>;
}

export class ActionRegistry {
  private readonly actions: Action[] = [];

  // Registers the action of the table with that id; an id outside the table
  // is a programming fault.
  register(id: string, run: Action['run'], when?: Action['when']): void {
    const action = ACTIONS.find((entry) => entry.id === id);
    if (!action) throw new Error(`no action ${id}`);
    if (this.byId(id)) throw new Error(`action ${id} registered twice`);
    this.actions.push({ ...action, run, when });
  }

  byId(id: string): Action | undefined {
    return this.actions.find((action) => action.id === id);
  }

  // The first registered action with the chord whose condition does not say no.
  forChord(chord: string): Action | undefined {
    return this.actions.find((action) => action.chord === chord && action.when?.() !== false);
  }

  // Registered actions in the order they were registered.
  list(): readonly Action[] {
    return this.actions;
  }

  // Nothing happens when no action has the id.
  runById(id: string): boolean {
    const action = this.byId(id);
    if (!action) return false;
    void action.run();
    return true;
  }

  runByChord(chord: string): boolean {
    const action = this.forChord(chord);
    if (!action) return false;
    void action.run();
    return true;
  }
}

// A "menu-action" payload: `command` names an action by id, `key` by chord.
// With no action for the chord, "cmd-a" selects all in the focused element.
export function runMenuAction(registry: ActionRegistry, payload: unknown, selectAll: () => void): void {
  if (typeof payload !== 'object' || payload === null) return;
  const { command, key } = payload as { command?: unknown; key?: unknown };
  if (typeof command === 'string') {
    registry.runById(command);
  } else if (typeof key === 'string' && !registry.runByChord(key) && key === 'cmd-a') {
    selectAll();
  }
}
