// The terminal panel's tabs, apart from how they are drawn: the window's
// one subscription to terminal events, starting and closing tabs, routing
// output and exits by session id, keys and sizes back to the program, and
// the launch's initial prompt.
import { errorText } from '../bridge';
import type { Call } from '../contract/call';
import { parseTerminalEvent, type TerminalEvent, type TerminalExit } from './events';
import { SerialSender } from './serial';

export interface TerminalSize {
  cols: number;
  rows: number;
}

// One terminal screen: xterm in the window, a fake in tests.
export interface TerminalView {
  write(data: Uint8Array): void;
  // Goes through the terminal's paste, so bracketed paste applies.
  paste(text: string): void;
  // Fits the screen to its box and answers its size in cells.
  fit(): TerminalSize;
  onData(listener: (data: string) => void): void;
  dispose(): void;
}

export type TabStatus = { kind: 'starting' } | { kind: 'running' } | { kind: 'exited'; exit: TerminalExit };

export interface TerminalTab<V extends TerminalView = TerminalView> {
  readonly sessionId: string;
  readonly title: string;
  readonly view: V;
  status: TabStatus;
}

export interface TerminalDeps<V extends TerminalView> {
  call: Call;
  // Hands a per-call channel to a command; `bridge.channel` in the window.
  channel: (onmessage: (message: unknown) => void) => unknown;
  createView: () => V;
  newSessionId: () => string;
  notify: (text: string) => void;
}

// How a tab shows its end.
export function exitText(exit: TerminalExit): string {
  if (exit.detached) return 'Closed';
  return exit.code === null ? 'Exited' : `Exited with code ${exit.code}`;
}

// The answer of a terminal start; only the initial prompt is used here.
function initialPromptOf(started: unknown): string | null {
  if (typeof started !== 'object' || started === null) return null;
  const prompt = (started as { initialPrompt?: unknown }).initialPrompt;
  return typeof prompt === 'string' && prompt !== '' ? prompt : null;
}

// A shell tab's title once it started: the program it runs and the
// folder it runs in ("bash · shop"); "Shell" until the answer says more.
export function shellTitle(started: unknown): string {
  const fields = typeof started === 'object' && started !== null ? (started as { program?: unknown; cwd?: unknown }) : {};
  const program = typeof fields.program === 'string' && fields.program !== '' ? fields.program : 'Shell';
  const cwd = typeof fields.cwd === 'string' ? fields.cwd : '';
  const folder = cwd.split('/').filter(Boolean).pop() ?? (cwd === '/' ? '/' : '');
  return folder === '' ? program : `${program} · ${folder}`;
}

// A session of the project that no tab shows yet, as the listing gives it.
interface ProjectSession {
  daemonSessionId: string;
  // The program it runs, for its title until the attach answers: "Shell",
  // or the agent's id.
  title: string;
}

function projectSessions(listed: unknown): ProjectSession[] {
  if (!Array.isArray(listed)) return [];
  return listed.flatMap((entry: unknown) => {
    const fields = typeof entry === 'object' && entry !== null ? (entry as { daemonSessionId?: unknown; target?: unknown }) : {};
    if (typeof fields.daemonSessionId !== 'string') return [];
    const target = typeof fields.target === 'object' && fields.target !== null ? (fields.target as { agent?: unknown }) : {};
    const title = typeof target.agent === 'string' ? target.agent : 'Shell';
    return [{ daemonSessionId: fields.daemonSessionId, title }];
  });
}

function sameSize(a: TerminalSize | null, b: TerminalSize): boolean {
  return a !== null && a.cols === b.cols && a.rows === b.rows;
}

class Tab<V extends TerminalView> implements TerminalTab<V> {
  status: TabStatus = { kind: 'starting' };
  sawOutput = false;
  pendingPrompt: string | null = null;
  // The size the program knows, and the latest fitted one.
  sentSize: TerminalSize | null = null;
  fittedSize: TerminalSize;
  writeFailed = false;
  readonly keys: SerialSender<string>;
  readonly sizes: SerialSender<TerminalSize>;

  constructor(
    readonly sessionId: string,
    public title: string,
    readonly view: V,
    send: { keys: (data: string) => Promise<void>; size: (size: TerminalSize) => Promise<void> },
  ) {
    this.fittedSize = view.fit();
    this.keys = new SerialSender(send.keys, (queued, next) => queued + next);
    this.sizes = new SerialSender(send.size, (_queued, next) => next);
  }

  get ended(): boolean {
    return this.status.kind === 'exited';
  }
}

// What starts a tab's session, given its id and size: `start_terminal`,
// `run_task`, `resume_task_run` or `attach_terminal`.
export type Starter = (sessionId: string, size: TerminalSize) => Promise<unknown>;

export class TerminalTabs<V extends TerminalView = TerminalView> {
  private readonly tabs: Tab<V>[] = [];
  private activeId: string | null = null;
  private subscription: Promise<void> | null = null;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly deps: TerminalDeps<V>) {}

  list(): readonly TerminalTab<V>[] {
    return this.tabs;
  }

  get active(): TerminalTab<V> | undefined {
    return this.tabs.find((tab) => tab.sessionId === this.activeId);
  }

  onChange(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Subscribes once per window; a failed subscription is tried again by the
  // next tab.
  subscribe(): Promise<void> {
    if (!this.subscription) {
      this.subscription = (async () => {
        const events = this.deps.channel((message) => this.receive(message));
        await this.deps.call('subscribe_terminal_events', { events });
      })();
      this.subscription.catch(() => (this.subscription = null));
    }
    return this.subscription;
  }

  openShell(cwd: string | null): Promise<void> {
    return this.open(
      'Shell',
      (sessionId, { cols, rows }) => this.deps.call('start_terminal', { target: { kind: 'shell' }, sessionId, cols, rows, fresh: true, cwd }),
      shellTitle,
    );
  }

  runTask(title: string, revisionId: string, request: string): Promise<void> {
    return this.open(title, (sessionId, { cols, rows }) =>
      this.deps.call('run_task', { revisionId, request, sessionId, cols, rows }),
    );
  }

  resumeRun(title: string, runId: string): Promise<void> {
    return this.open(title, (sessionId, { cols, rows }) =>
      this.deps.call('resume_task_run', { runId, sessionId, cols, rows }),
    );
  }

  // The tab is in place before its start is asked for, since its first
  // output may arrive before the start's answer.
  async open(title: string, start: Starter, titled?: (started: unknown) => string): Promise<void> {
    try {
      await this.subscribe();
    } catch (error) {
      this.deps.notify(errorText(error));
      return;
    }
    await this.launch(this.createTab(title), start, titled);
  }

  // Brings back, as tabs in their order, the project's sessions that no tab
  // shows, each with its recent output (or how it ended). How many there
  // were.
  async restore(): Promise<number> {
    let listed: unknown;
    try {
      await this.subscribe();
      listed = await this.deps.call('list_project_terminals', {});
    } catch (error) {
      this.deps.notify(errorText(error));
      return 0;
    }
    const sessions = projectSessions(listed);
    const tabs = sessions.map((session) => this.createTab(session.title));
    await Promise.all(
      sessions.map((session, index) =>
        this.launch(
          tabs[index],
          (sessionId, { cols, rows }) =>
            this.deps.call('attach_terminal', { sessionId, daemonSessionId: session.daemonSessionId, cols, rows }),
          shellTitle,
        ),
      ),
    );
    return sessions.length;
  }

  private async launch(tab: Tab<V>, start: Starter, titled?: (started: unknown) => string): Promise<void> {
    const startSize = tab.fittedSize;
    let started: unknown;
    try {
      started = await start(tab.sessionId, startSize);
    } catch (error) {
      this.remove(tab);
      this.deps.notify(errorText(error));
      return;
    }
    tab.sentSize = startSize;
    if (titled) tab.title = this.distinct(titled(started), tab);
    if (!tab.ended) tab.status = { kind: 'running' };
    tab.pendingPrompt = initialPromptOf(started);
    this.pasteInitialPrompt(tab);
    this.syncSize(tab);
    this.changed();
  }

  select(sessionId: string): void {
    if (!this.byId(sessionId)) return;
    this.activeId = sessionId;
    this.changed();
  }

  // Fits the shown tab to its box and tells the program a new size.
  fitActive(): void {
    const tab = this.byId(this.activeId);
    if (!tab) return;
    tab.fittedSize = tab.view.fit();
    this.syncSize(tab);
  }

  // Closes the shown tab, or the one named, which ends its session for
  // good. A failed close keeps a running tab; one whose session has ended
  // goes all the same.
  async close(sessionId = this.activeId): Promise<void> {
    const tab = this.byId(sessionId);
    if (!tab) return;
    try {
      await this.deps.call('close_terminal', { sessionId: tab.sessionId });
    } catch (error) {
      this.deps.notify(errorText(error));
      if (!tab.ended) return;
    }
    this.remove(tab);
  }

  private createTab(title: string): Tab<V> {
    const sessionId = this.deps.newSessionId();
    const tab: Tab<V> = new Tab(sessionId, title, this.deps.createView(), {
      keys: (data: string) => this.sendKeys(tab, data),
      size: (size: TerminalSize) => this.sendSize(tab, size),
    });
    tab.view.onData((data) => {
      if (tab.status.kind === 'running') tab.keys.push(data);
    });
    this.tabs.push(tab);
    this.activeId = sessionId;
    this.changed();
    return tab;
  }

  // Two tabs of one title are told apart by a number.
  private distinct(title: string, tab: Tab<V>): string {
    const taken = new Set(this.tabs.filter((other) => other !== tab).map((other) => other.title));
    let named = title;
    for (let count = 2; taken.has(named); count += 1) named = `${title} (${count})`;
    return named;
  }

  private remove(tab: Tab<V>): void {
    const index = this.tabs.indexOf(tab);
    if (index < 0) return;
    this.tabs.splice(index, 1);
    tab.view.dispose();
    if (this.activeId === tab.sessionId) this.activeId = this.tabs[Math.min(index, this.tabs.length - 1)]?.sessionId ?? null;
    this.changed();
  }

  private async sendKeys(tab: Tab<V>, data: string): Promise<void> {
    try {
      await this.deps.call('write_terminal', { sessionId: tab.sessionId, data });
    } catch (error) {
      // One notice per tab: every further key would fail the same way.
      if (!tab.writeFailed && !tab.ended) this.deps.notify(errorText(error));
      tab.writeFailed = true;
    }
  }

  private async sendSize(tab: Tab<V>, size: TerminalSize): Promise<void> {
    try {
      await this.deps.call('resize_terminal', { sessionId: tab.sessionId, cols: size.cols, rows: size.rows });
    } catch (error) {
      if (!tab.ended) this.deps.notify(errorText(error));
    }
  }

  private syncSize(tab: Tab<V>): void {
    if (tab.status.kind !== 'running' || sameSize(tab.sentSize, tab.fittedSize)) return;
    tab.sentSize = tab.fittedSize;
    tab.sizes.push(tab.fittedSize);
  }

  private pasteInitialPrompt(tab: Tab<V>): void {
    if (!tab.sawOutput || tab.pendingPrompt === null || tab.ended) return;
    const prompt = tab.pendingPrompt;
    tab.pendingPrompt = null;
    tab.view.paste(prompt);
  }

  private receive(message: unknown): void {
    const event = parseTerminalEvent(message);
    if (event) this.route(event);
  }

  private route(event: TerminalEvent): void {
    switch (event.event) {
      case 'task-history-error':
        this.deps.notify(event.message);
        return;
      case 'terminal-output': {
        const tab = this.byId(event.sessionId);
        if (!tab || tab.ended) return;
        tab.view.write(event.data);
        tab.sawOutput = true;
        this.pasteInitialPrompt(tab);
        return;
      }
      case 'terminal-exit': {
        const tab = this.byId(event.exit.sessionId);
        if (!tab || tab.ended) return;
        tab.status = { kind: 'exited', exit: event.exit };
        tab.pendingPrompt = null;
        this.changed();
        return;
      }
    }
  }

  private byId(sessionId: string | null): Tab<V> | undefined {
    return this.tabs.find((tab) => tab.sessionId === sessionId);
  }

  private changed(): void {
    for (const listener of this.listeners) listener();
  }
}
