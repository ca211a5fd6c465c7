import { describe, expect, it, vi } from 'vitest';
import { Preferences, type KeyValueStore } from '../prefs';
import { TerminalDock } from './dock';

const opened: string[] = [];
// How many tabs the next panel brings back from the project's sessions.
let restorable = 0;

// The real panel needs a page and xterm; the dock only drives it.
vi.mock('./panel', () => ({
  TerminalPanel: class {
    readonly element = { panel: true } as unknown as HTMLElement;
    tabs = 0;
    shown(): void {}
    restored = false;
    // Once for a panel, as the real one does.
    async restore(): Promise<void> {
      if (this.restored) return;
      this.restored = true;
      this.tabs += restorable;
      if (restorable > 0) opened.push(`restored ${restorable}`);
    }
    get hasTabs(): boolean {
      return this.tabs > 0;
    }
    async openShell(): Promise<void> {
      this.tabs++;
      opened.push('shell');
    }
    async runTask(title: string): Promise<void> {
      this.tabs++;
      opened.push(`task ${title}`);
    }
    async resumeRun(title: string): Promise<void> {
      this.tabs++;
      opened.push(`resume ${title}`);
    }
    async closeTab(): Promise<void> {
      this.tabs--;
      opened.push('closed');
    }
  },
}));

function memoryStore(): KeyValueStore {
  const items = new Map<string, string>();
  return { getItem: (key) => items.get(key) ?? null, setItem: (key, value) => void items.set(key, value) };
}

function dock() {
  const prefs = new Preferences(memoryStore());
  const frame = {
    shown: null as HTMLElement | null,
    get showing() {
      return frame.shown !== null;
    },
    showDock: (panel: HTMLElement) => void (frame.shown = panel),
    hideDock: () => void (frame.shown = null),
    shows: (panel: HTMLElement) => frame.shown === panel,
  };
  const terminal = new TerminalDock({ prefs, call: async () => null, notify: () => undefined, projectFolder: () => null }, frame);
  opened.length = 0;
  restorable = 0;
  return { prefs, frame, terminal };
}

describe('terminal dock', () => {
  it('offers nothing outside advanced mode', async () => {
    const { frame, terminal } = dock();
    await terminal.toggle();
    await terminal.runTask('Fix', 'rev-1', '');
    await terminal.resumeRun('Fix', 'run-1');
    expect(frame.showing).toBe(false);
    expect(opened).toEqual([]);
    expect(terminal.canCloseTab).toBe(false);
  });

  it('toggles the panel, opening a shell only into an empty panel, and hides it when advanced mode ends', async () => {
    const { prefs, frame, terminal } = dock();
    prefs.updateSettings({ advancedMode: true });
    await terminal.toggle();
    expect(frame.showing).toBe(true);
    expect(prefs.view.dock).toBe('terminal');
    expect(terminal.canCloseTab).toBe(true);
    await terminal.toggle();
    expect(frame.showing).toBe(false);
    expect(terminal.canCloseTab).toBe(false);
    await terminal.closeTab();
    await terminal.runTask('Fix', 'rev-1', '');
    expect(frame.showing).toBe(true);
    prefs.updateSettings({ advancedMode: false });
    expect(frame.showing).toBe(false);
    expect(opened).toEqual(['shell', 'task Fix']);
  });

  it("opens a fresh shell only when the project's earlier tabs do not come back", async () => {
    const { prefs, terminal } = dock();
    prefs.updateSettings({ advancedMode: true });
    restorable = 2;
    await terminal.toggle();
    await terminal.toggle();
    await terminal.newTerminal();
    expect(opened).toEqual(['restored 2', 'shell']);
  });
});
