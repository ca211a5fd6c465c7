import { describe, expect, it } from 'vitest';
import { decodeBase64, parseTerminalEvent } from './events';
import { TerminalTabs, exitText, type TerminalSize, type TerminalView } from './tabs';

class FakeView implements TerminalView {
  readonly written: number[] = [];
  readonly pasted: string[] = [];
  size: TerminalSize = { cols: 80, rows: 24 };
  disposed = false;
  private listener: ((data: string) => void) | null = null;
  write(data: Uint8Array): void {
    this.written.push(...data);
  }
  paste(text: string): void {
    this.pasted.push(text);
  }
  fit(): TerminalSize {
    return this.size;
  }
  onData(listener: (data: string) => void): void {
    this.listener = listener;
  }
  type(data: string): void {
    this.listener?.(data);
  }
  dispose(): void {
    this.disposed = true;
  }
}

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

// A bridge whose answers the test releases one by one.
function mockBridge() {
  const calls: Call[] = [];
  const pending: Array<{ call: Call; resolve: (value: unknown) => void; reject: (error: unknown) => void }> = [];
  const notices: string[] = [];
  const views: FakeView[] = [];
  let onmessage: ((message: unknown) => void) | null = null;
  let ids = 0;
  const tabs = new TerminalTabs({
    call: (cmd: string, args: Record<string, unknown> = {}) =>
      new Promise((resolve, reject) => {
        const call = { cmd, args };
        calls.push(call);
        pending.push({ call, resolve, reject });
      }),
    channel: (handler) => {
      onmessage = handler;
      return { channel: true };
    },
    createView: () => {
      const view = new FakeView();
      views.push(view);
      return view;
    },
    newSessionId: () => `session-${++ids}`,
    notify: (text) => void notices.push(text),
  });
  const settle = async () => {
    for (let round = 0; round < 5; round++) await Promise.resolve();
  };
  // Answers the oldest unanswered call of that command.
  const answer = async (cmd: string, result: unknown = null, failure?: string) => {
    await settle();
    const index = pending.findIndex((entry) => entry.call.cmd === cmd);
    if (index < 0) throw new Error(`no pending ${cmd}`);
    const [entry] = pending.splice(index, 1);
    if (failure === undefined) entry.resolve(result);
    else entry.reject(failure);
    await settle();
  };
  const emit = (event: string, payload: unknown) => onmessage?.({ event, payload });
  const output = (sessionId: string, bytes: number[]) =>
    emit('terminal-output', { sessionId, data: btoa(String.fromCharCode(...bytes)) });
  const named = (cmd: string) => calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  // Opens a shell tab and lets its start succeed with `started`.
  const openShell = async (started: unknown = { sessionId: 'x', target: { kind: 'shell' }, resumed: false }) => {
    const opened = tabs.openShell('/work/project');
    // Only the window's first tab waits for the subscription.
    if (pending.some((entry) => entry.call.cmd === 'subscribe_terminal_events')) await answer('subscribe_terminal_events');
    await answer('start_terminal', started);
    await opened;
  };
  return { tabs, calls, notices, views, emit, output, answer, named, settle, openShell };
}

describe('terminal events', () => {
  it('decodes standard base64 to the exact bytes', () => {
    const all = Array.from({ length: 256 }, (_, index) => index);
    expect(Array.from(decodeBase64(btoa(String.fromCharCode(...all))) ?? [])).toEqual(all);
    expect(Array.from(decodeBase64('YQFi') ?? [])).toEqual([0x61, 0x01, 0x62]);
    expect(Array.from(decodeBase64('') ?? [])).toEqual([]);
    expect(decodeBase64('not base64!')).toBeNull();
  });

  it.each([
    [{ event: 'terminal-exit', payload: { sessionId: 's', code: 4, detached: false } }, { event: 'terminal-exit', exit: { sessionId: 's', code: 4, detached: false } }],
    [{ event: 'terminal-exit', payload: { sessionId: 's', code: null, detached: true } }, { event: 'terminal-exit', exit: { sessionId: 's', code: null, detached: true } }],
    [{ event: 'task-history-error', payload: 'History write failed' }, { event: 'task-history-error', message: 'History write failed' }],
    [{ event: 'task-history-error', payload: { message: 'x' } }, null],
    [{ event: 'terminal-output', payload: { data: 'YQ==' } }, null],
    [{ event: 'agent-limit', payload: { sessionId: 's', event: {} } }, null],
    ['terminal-output', null],
  ])('reads %j', (message, expected) => {
    expect(parseTerminalEvent(message)).toEqual(expected);
  });

  it.each([
    [{ sessionId: 's', code: 0, detached: false }, 'Exited with code 0'],
    [{ sessionId: 's', code: 4, detached: false }, 'Exited with code 4'],
    [{ sessionId: 's', code: null, detached: false }, 'Exited'],
    [{ sessionId: 's', code: null, detached: true }, 'Closed'],
  ])('shows the exit %j as %s', (exit, text) => {
    expect(exitText(exit)).toBe(text);
  });
});

describe('terminal tabs', () => {
  it('names a shell tab by its program and folder, telling two alike apart', async () => {
    const bridge = mockBridge();
    const shop = { sessionId: 'x', target: { kind: 'shell' }, resumed: false, program: 'bash', cwd: '/work/shop' };
    await bridge.openShell(shop);
    await bridge.openShell(shop);
    await bridge.openShell({ ...shop, program: 'zsh', cwd: '/' });
    await bridge.openShell({});
    expect(bridge.tabs.list().map((tab) => tab.title)).toEqual(['bash · shop', 'bash · shop (2)', 'zsh · /', 'Shell']);
  });

  it('subscribes once per window and starts shells with the fitted size and a fresh id', async () => {
    const bridge = mockBridge();
    await bridge.openShell();
    bridge.views[0].size = { cols: 120, rows: 40 };
    const second = bridge.tabs.openShell(null);
    await bridge.answer('start_terminal', {});
    await second;
    expect(bridge.named('subscribe_terminal_events')).toEqual([{ events: { channel: true } }]);
    expect(bridge.calls[0].cmd).toBe('subscribe_terminal_events');
    expect(bridge.named('start_terminal')).toEqual([
      { target: { kind: 'shell' }, sessionId: 'session-1', cols: 80, rows: 24, fresh: true, cwd: '/work/project' },
      { target: { kind: 'shell' }, sessionId: 'session-2', cols: 80, rows: 24, fresh: true, cwd: null },
    ]);
    expect(bridge.tabs.active?.sessionId).toBe('session-2');
    expect(bridge.tabs.list().map((tab) => tab.status.kind)).toEqual(['running', 'running']);
  });

  it('tries a failed subscription again with the next tab', async () => {
    const bridge = mockBridge();
    const first = bridge.tabs.openShell(null);
    await bridge.answer('subscribe_terminal_events', null, 'no channel');
    await first;
    expect(bridge.notices).toEqual(['no channel']);
    expect(bridge.tabs.list()).toHaveLength(0);
    await bridge.openShell();
    expect(bridge.named('subscribe_terminal_events')).toHaveLength(2);
    expect(bridge.tabs.list()).toHaveLength(1);
  });

  it('routes output by session id, byte for byte, including output before the start answers', async () => {
    const bridge = mockBridge();
    await bridge.openShell();
    const starting = bridge.tabs.openShell(null);
    await bridge.settle();
    bridge.output('session-2', [0x1b, 0x5b, 0x48, 0x00, 0xff]);
    await bridge.answer('start_terminal', {});
    await starting;
    bridge.output('session-1', [0x61, 0x01, 0x62, 0xc3]);
    bridge.output('session-1', [0xa9, 0x0a]);
    bridge.output('session-9', [0x7a]);
    bridge.emit('terminal-output', { sessionId: 'session-1', data: '%%%' });
    expect(bridge.views[0].written).toEqual([0x61, 0x01, 0x62, 0xc3, 0xa9, 0x0a]);
    expect(bridge.views[1].written).toEqual([0x1b, 0x5b, 0x48, 0x00, 0xff]);
  });

  it('pastes the initial prompt once, after the first output, through the paste', async () => {
    const prompt = 'Corvandel task: Fix (revision 2)\n\nInstructions:\n  keep  spaces ';
    // Output after the answer.
    const late = mockBridge();
    await late.openShell({ initialPrompt: prompt });
    expect(late.views[0].pasted).toEqual([]);
    late.output('session-1', [0x24, 0x20]);
    late.output('session-1', [0x24, 0x20]);
    expect(late.views[0].pasted).toEqual([prompt]);
    // Output before the answer.
    const early = mockBridge();
    const opened = early.tabs.openShell(null);
    await early.answer('subscribe_terminal_events');
    early.output('session-1', [0x3e]);
    expect(early.views[0].pasted).toEqual([]);
    await early.answer('start_terminal', { initialPrompt: prompt });
    await opened;
    early.output('session-1', [0x3e]);
    expect(early.views[0].pasted).toEqual([prompt]);
    // An exit before any output: nothing to paste into.
    const exited = mockBridge();
    await exited.openShell({ initialPrompt: prompt });
    exited.emit('terminal-exit', { sessionId: 'session-1', code: 1, detached: false });
    exited.output('session-1', [0x24]);
    expect(exited.views[0].pasted).toEqual([]);
  });

  it('shows the first exit, then sends no keys and drops later output and exits', async () => {
    const bridge = mockBridge();
    await bridge.openShell();
    bridge.emit('terminal-exit', { sessionId: 'session-1', code: 4, detached: false });
    bridge.emit('terminal-exit', { sessionId: 'session-1', code: null, detached: true });
    bridge.output('session-1', [0x61]);
    bridge.views[0].type('ls\r');
    await bridge.settle();
    expect(bridge.tabs.active?.status).toEqual({ kind: 'exited', exit: { sessionId: 'session-1', code: 4, detached: false } });
    expect(bridge.views[0].written).toEqual([]);
    expect(bridge.named('write_terminal')).toEqual([]);
    // Closing an ended tab ends its session for good; the tab goes even
    // when that fails.
    const closing = bridge.tabs.close();
    await bridge.answer('close_terminal', null, 'Cannot confirm Stop');
    await closing;
    expect(bridge.named('close_terminal')).toEqual([{ sessionId: 'session-1' }]);
    expect(bridge.views[0].disposed).toBe(true);
    expect(bridge.tabs.list()).toEqual([]);
    expect(bridge.notices).toEqual(['Cannot confirm Stop']);
  });

  it("brings back the project's sessions as tabs in their order, each shown from its first replayed byte", async () => {
    const bridge = mockBridge();
    const restoring = bridge.tabs.restore();
    await bridge.answer('subscribe_terminal_events');
    await bridge.answer('list_project_terminals', [
      { daemonSessionId: 'd-1', target: { kind: 'shell' }, cwd: '/work/shop' },
      { daemonSessionId: 'd-2', target: { kind: 'agent', agent: 'codex' }, cwd: '/work/shop' },
      { daemonSessionId: 'd-3', target: { kind: 'shell' }, cwd: '/work/shop' },
    ]);
    const titles = () => bridge.tabs.list().map((tab) => tab.title);
    expect(titles()).toEqual(['Shell', 'codex', 'Shell']);
    expect(bridge.named('attach_terminal')).toEqual([
      { sessionId: 'session-1', daemonSessionId: 'd-1', cols: 80, rows: 24 },
      { sessionId: 'session-2', daemonSessionId: 'd-2', cols: 80, rows: 24 },
      { sessionId: 'session-3', daemonSessionId: 'd-3', cols: 80, rows: 24 },
    ]);
    // The replay may come before the answer; a session that ended meanwhile
    // shows how.
    bridge.output('session-2', [0x61, 0x62]);
    bridge.emit('terminal-exit', { sessionId: 'session-2', code: 5, detached: false });
    await bridge.answer('attach_terminal', { program: 'bash', cwd: '/work/shop' });
    await bridge.answer('attach_terminal', { program: 'codex', cwd: '/work/shop' });
    await bridge.answer('attach_terminal', null, 'That terminal session is already open in a window');
    expect(await restoring).toBe(3);
    expect(titles()).toEqual(['bash · shop', 'codex · shop']);
    expect(bridge.views[1].written).toEqual([0x61, 0x62]);
    expect(bridge.tabs.list().map((tab) => tab.status.kind)).toEqual(['running', 'exited']);
    expect(bridge.notices).toEqual(['That terminal session is already open in a window']);

    // A listing that fails brings back nothing and says why.
    const failing = mockBridge();
    const none = failing.tabs.restore();
    await failing.answer('subscribe_terminal_events');
    await failing.answer('list_project_terminals', null, 'corvandel daemon is not running');
    expect(await none).toBe(0);
    expect(failing.tabs.list()).toEqual([]);
    expect(failing.notices).toEqual(['corvandel daemon is not running']);
  });

  it('sends keys in order, one call at a time, merging what queued meanwhile', async () => {
    const bridge = mockBridge();
    await bridge.openShell();
    const view = bridge.views[0];
    view.type('e');
    view.type('c');
    view.type('h');
    view.type('o\r');
    await bridge.answer('write_terminal');
    await bridge.answer('write_terminal');
    expect(bridge.named('write_terminal')).toEqual([
      { sessionId: 'session-1', data: 'e' },
      { sessionId: 'session-1', data: 'cho\r' },
    ]);
  });

  it('tells the program a changed fitted size, once, and the size reached while starting after the start', async () => {
    const bridge = mockBridge();
    const opened = bridge.tabs.openShell(null);
    await bridge.answer('subscribe_terminal_events');
    const view = bridge.views[0];
    view.size = { cols: 100, rows: 30 };
    bridge.tabs.fitActive();
    expect(bridge.named('resize_terminal')).toEqual([]);
    await bridge.answer('start_terminal', {});
    await opened;
    expect(bridge.named('resize_terminal')).toEqual([{ sessionId: 'session-1', cols: 100, rows: 30 }]);
    bridge.tabs.fitActive();
    await bridge.answer('resize_terminal');
    expect(bridge.named('resize_terminal')).toHaveLength(1);
    // While one call is out, only the latest size follows it.
    view.size = { cols: 90, rows: 20 };
    bridge.tabs.fitActive();
    view.size = { cols: 70, rows: 10 };
    bridge.tabs.fitActive();
    view.size = { cols: 60, rows: 5 };
    bridge.tabs.fitActive();
    await bridge.answer('resize_terminal');
    expect(bridge.named('resize_terminal').slice(1)).toEqual([
      { sessionId: 'session-1', cols: 90, rows: 20 },
      { sessionId: 'session-1', cols: 60, rows: 5 },
    ]);
  });

  it('drops a tab whose start fails and keeps one whose close fails, showing the text', async () => {
    const bridge = mockBridge();
    const opened = bridge.tabs.openShell('/');
    await bridge.answer('subscribe_terminal_events');
    await bridge.answer('start_terminal', null, 'Choose a project folder, not the filesystem root');
    await opened;
    expect(bridge.tabs.list()).toEqual([]);
    expect(bridge.views[0].disposed).toBe(true);

    await bridge.openShell();
    const closing = bridge.tabs.close();
    await bridge.answer('close_terminal', null, 'Cannot confirm Stop');
    await closing;
    expect(bridge.tabs.list()).toHaveLength(1);
    const closed = bridge.tabs.close('session-2');
    await bridge.answer('close_terminal');
    await closed;
    expect(bridge.named('close_terminal')).toEqual([{ sessionId: 'session-2' }, { sessionId: 'session-2' }]);
    expect(bridge.tabs.list()).toEqual([]);
    expect(bridge.notices).toEqual(['Choose a project folder, not the filesystem root', 'Cannot confirm Stop']);
  });

  it('starts task runs and resumes with the tab size, and shows task history errors', async () => {
    const bridge = mockBridge();
    const run = bridge.tabs.runTask('Fix the build', 'rev-1', '');
    await bridge.answer('subscribe_terminal_events');
    await bridge.answer('run_task', {});
    await run;
    const resume = bridge.tabs.resumeRun('Fix the build', 'run-1');
    await bridge.answer('resume_task_run', {});
    await resume;
    bridge.emit('task-history-error', 'Could not record the run');
    expect(bridge.named('run_task')).toEqual([{ revisionId: 'rev-1', request: '', sessionId: 'session-1', cols: 80, rows: 24 }]);
    expect(bridge.named('resume_task_run')).toEqual([{ runId: 'run-1', sessionId: 'session-2', cols: 80, rows: 24 }]);
    expect(bridge.tabs.list().map((tab) => tab.title)).toEqual(['Fix the build', 'Fix the build']);
    expect(bridge.notices).toEqual(['Could not record the run']);
  });
});
