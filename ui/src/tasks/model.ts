// A project's dot tasks through the local engine: listed, created, run and
// opened with the engine's requests, and kept current from the project's
// event feed while a view shows them. The Dot view and the Board view are
// two ways of showing the same model.
import { errorText } from '../bridge';
import type { ChatAgent, KnownAgents } from '../chat/agents';
import type { EngineClient, EngineReply } from '../engine/client';
import { fieldsOf, numberOr, Observable, textOr } from '../views/observable';
import { timers, type Schedule } from '../views/schedule';

export interface TaskReport {
  status: string;
  oneLine: string;
  nextStep: string;
  branch: string | null;
  text: string;
}

export interface EngineTask {
  id: string;
  title: string;
  agent: string;
  status: string;
  result: string;
  updatedAt: number;
  worktree: string;
  report: TaskReport | null;
}

export interface OpenTask {
  id: string;
  task: EngineTask | null;
  error: string | null;
}

export interface TasksDeps {
  engine: Pick<EngineClient, 'engineRequest'>;
  // The engine's id of the window's project, null while none is chosen.
  projectId: () => string | null;
  // Whether a view of the model is on the page: a closed one stops following.
  shown: () => boolean;
  // The window's agents, by which the views name a task's agent.
  agents: KnownAgents;
  schedule?: Schedule;
  // The time in milliseconds since the epoch.
  now?: () => number;
}

export const FOLLOW_MS = 2000;
export const NO_PROJECT = 'Choose a project first.';
export const UNREADABLE = 'The app sent something this screen cannot read.';
// The agents dot drives, which a task may be created with.
export const DOT_AGENTS: readonly string[] = ['claude', 'codex', 'opencode', 'copilot'];
// The events of the feed that change a project's tasks.
const TASK_EVENTS = new Set(['task', 'moved', 'report']);

// A task whose work has not ended.
export function unfinished(task: EngineTask): boolean {
  return task.status === 'created' || started(task);
}

// A task waiting for its turn or running.
export function started(task: EngineTask): boolean {
  return task.status === 'queued' || task.status === 'running';
}

// Whole minutes since the task's newest line: how long it has been at its
// current step.
export function minutesAt(task: EngineTask, now: number): number {
  return Math.max(0, Math.floor((now - task.updatedAt) / 60));
}

function readReport(value: unknown): TaskReport | null | undefined {
  if (value === null) return null;
  const fields = fieldsOf(value);
  const texts = ['status', 'one_line', 'next_step', 'text'].map((key) => textOr(fields?.[key], null));
  if (fields === null || texts.includes(null)) return undefined;
  const [status, oneLine, nextStep, text] = texts as string[];
  return { status, oneLine, nextStep, text, branch: textOr(fields.branch, null) };
}

export function readTask(value: unknown): EngineTask | null {
  const fields = fieldsOf(value);
  const texts = ['id', 'title', 'agent', 'status', 'result', 'worktree'].map((key) => textOr(fields?.[key], null));
  const updatedAt = numberOr(fields?.updated_at, null);
  const report = readReport(fields?.report);
  if (texts.includes(null) || updatedAt === null || report === undefined) return null;
  const [id, title, agent, status, result, worktree] = texts as string[];
  return { id, title, agent, status, result, worktree, updatedAt, report };
}

// The answer's body, or the engine's sentence of why it refused.
function bodyOf(reply: EngineReply): unknown {
  if (reply.status >= 200 && reply.status < 300) return reply.body;
  const message = textOr(fieldsOf(fieldsOf(reply.body)?.error)?.message, null);
  throw new Error(message ?? `The local engine answered ${reply.status}.`);
}

function taskOf(body: unknown): EngineTask {
  const task = readTask(body);
  if (task === null) throw new Error(UNREADABLE);
  return task;
}

export class ProjectTasks extends Observable {
  tasks: EngineTask[] = [];
  error: string | null = null;
  actionError: string | null = null;
  busy = false;
  opened: OpenTask | null = null;
  private listedFor: string | null = null;
  // Where the listed project's feed was last read: not yet, at its start
  // (null), or after an event id.
  private positioned = false;
  private after: string | null = null;
  private cancelFollow: (() => void) | null = null;
  // The running tasks' minutes the page shows.
  private shownMinutes = '';

  constructor(private readonly deps: TasksDeps) {
    super();
  }

  agents(): readonly ChatAgent[] {
    return this.deps.agents.agents;
  }

  // The time in Unix seconds, which a running task's time is counted to.
  now(): number {
    return Math.floor((this.deps.now ?? Date.now)() / 1000);
  }

  protected override changed(): void {
    this.shownMinutes = this.runningMinutes();
    super.changed();
  }

  private runningMinutes(): string {
    const now = this.now();
    return this.tasks
      .filter(started)
      .map((task) => minutesAt(task, now))
      .join();
  }

  get following(): boolean {
    return this.cancelFollow !== null;
  }

  // Each showing reads the tasks again and follows the project's feed.
  async show(): Promise<void> {
    const project = this.deps.projectId();
    if (project !== this.listedFor) {
      this.opened = null;
      this.positioned = false;
      this.after = null;
    }
    await this.refresh();
    this.follow();
  }

  stopFollowing(): void {
    this.cancelFollow?.();
    this.cancelFollow = null;
  }

  // A new task; the answer is the task, or null when it was refused.
  async create(title: string, agent: string | null): Promise<EngineTask | null> {
    return this.act(async (project) => {
      const body: Record<string, unknown> = { title };
      if (agent !== null) body.dot_id = agent;
      const path = `/v0/projects/${encodeURIComponent(project)}/tasks`;
      const created = taskOf(bodyOf(await this.deps.engine.engineRequest('POST', path, body)));
      this.tasks = [created, ...this.tasks.filter((task) => task.id !== created.id)];
      return created;
    });
  }

  async run(id: string): Promise<EngineTask | null> {
    return this.act(async () => {
      const path = `/v0/tasks/${encodeURIComponent(id)}/run`;
      const running = taskOf(bodyOf(await this.deps.engine.engineRequest('POST', path, null)));
      this.replace(running);
      return running;
    });
  }

  // Created and run at once, then opened.
  async start(title: string, agent: string | null): Promise<boolean> {
    const created = await this.create(title, agent);
    const running = created && (await this.run(created.id));
    if (running) void this.open(running.id);
    return running !== null;
  }

  async open(id: string): Promise<void> {
    this.opened = { id, task: this.tasks.find((task) => task.id === id) ?? null, error: null };
    this.changed();
    let shown: OpenTask;
    try {
      const path = `/v0/tasks/${encodeURIComponent(id)}`;
      shown = { id, task: taskOf(bodyOf(await this.deps.engine.engineRequest('GET', path, null))), error: null };
    } catch (error) {
      shown = { id, task: null, error: errorText(error) };
    }
    // Another task may have been opened meanwhile.
    if (this.opened?.id !== id) return;
    this.opened = shown;
    this.changed();
  }

  close(): void {
    this.opened = null;
    this.changed();
  }

  async refresh(): Promise<void> {
    const project = this.deps.projectId();
    this.listedFor = project;
    try {
      if (project === null) throw new Error(NO_PROJECT);
      const body = bodyOf(await this.deps.engine.engineRequest('GET', `/v0/projects/${encodeURIComponent(project)}/tasks`, null));
      const listed = fieldsOf(body)?.tasks;
      const tasks = Array.isArray(listed) ? listed.map(readTask) : [null];
      if (tasks.includes(null)) throw new Error(UNREADABLE);
      this.tasks = tasks as EngineTask[];
      this.error = null;
      const opened = this.opened && this.tasks.find((task) => task.id === this.opened?.id);
      if (opened) this.opened = { id: opened.id, task: opened, error: null };
    } catch (error) {
      this.tasks = [];
      this.error = errorText(error);
    }
    this.changed();
  }

  private async act<T>(work: (project: string) => Promise<T>): Promise<T | null> {
    const project = this.deps.projectId();
    if (this.busy) return null;
    this.busy = true;
    this.actionError = null;
    this.changed();
    try {
      if (project === null) throw new Error(NO_PROJECT);
      return await work(project);
    } catch (error) {
      this.actionError = errorText(error);
      return null;
    } finally {
      this.busy = false;
      this.changed();
    }
  }

  private replace(task: EngineTask): void {
    this.tasks = this.tasks.map((known) => (known.id === task.id ? task : known));
    if (this.opened?.id === task.id) this.opened = { id: task.id, task, error: null };
  }

  // Reads the project's feed every 2 s while shown; an event about tasks
  // reads the tasks again.
  private follow(): void {
    this.stopFollowing();
    if (!this.deps.shown()) return;
    this.cancelFollow = (this.deps.schedule ?? timers)(() => {
      this.cancelFollow = null;
      if (this.deps.shown()) void this.poll().then(() => this.follow());
    }, FOLLOW_MS);
  }

  private async poll(): Promise<void> {
    const project = this.deps.projectId();
    if (project === null) return;
    if (project !== this.listedFor) return this.show();
    const first = !this.positioned;
    const query = this.after === null ? '' : `?after=${encodeURIComponent(this.after)}`;
    try {
      const body = fieldsOf(bodyOf(await this.deps.engine.engineRequest('GET', `/v0/projects/${encodeURIComponent(project)}/stream${query}`, null)));
      const events = Array.isArray(body?.events) ? body.events.map(fieldsOf) : [];
      const last = events.length > 0 ? events[events.length - 1]?.id : undefined;
      if (typeof last === 'number' || typeof last === 'string') this.after = String(last);
      this.positioned = true;
      // The first read only finds where the feed stands: the list is fresh.
      if (!first && events.some((event) => TASK_EVENTS.has(textOr(event?.kind, '')))) await this.refresh();
      // A running task's time goes on without events.
      else if (this.runningMinutes() !== this.shownMinutes) this.changed();
    } catch {
      // The list keeps what it showed; the next poll tries again.
    }
  }
}
