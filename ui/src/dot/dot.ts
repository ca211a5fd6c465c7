// The Dot view's state: the chat with dot (its stored history and the
// messages sent from here), dot's recent tasks, kept current while one of
// them has not finished, and the one task opened from the list or a reply.
import { errorText } from '../bridge';
import { UNREADABLE_ANSWER, type Call } from '../contract/call';
import { fieldsOf, listOf, numberOr, Observable, textOr } from '../views/observable';

export interface DotChatTurn {
  id: string;
  ts: number;
  role: string;
  text: string;
  project: string;
  projectName: string;
  // The task this answer started or queued.
  taskId: string | null;
}

export interface DotTask {
  id: string;
  ts: number;
  project: string;
  projectName: string;
  agent: string;
  task: string;
  status: string;
  result: string;
  worktree: string;
  branch: string;
  text: string;
  nextStep: string;
}

export interface OpenTask {
  id: string;
  task: DotTask | null;
  error: string | null;
}

// Runs `run` after `ms`; the answer cancels it.
export type Schedule = (run: () => void, ms: number) => () => void;

export interface DotDeps {
  call: Call;
  // The window's project folder, or null when none is chosen.
  project: () => string | null;
  // Whether the view is on the page: a closed view stops refreshing.
  shown: () => boolean;
  schedule?: Schedule;
}

export const REFRESH_MS = 3000;
export const NO_SUCH_TASK = 'Dot has no task with that id.';

// A task waiting for a run slot or running has not finished.
const UNFINISHED: readonly string[] = ['queued', 'running'];

export function unfinished(task: DotTask): boolean {
  return UNFINISHED.includes(task.status);
}

function textsOf<K extends string>(value: unknown, keys: readonly K[]): Record<K, string> | null {
  const fields = fieldsOf(value);
  if (fields === null) return null;
  const texts = {} as Record<K, string>;
  for (const key of keys) {
    const text = textOr(fields[key], null);
    if (text === null) return null;
    texts[key] = text;
  }
  return texts;
}

const TURN_TEXTS = ['id', 'role', 'text', 'project', 'projectName'] as const;
const TASK_TEXTS = ['id', 'project', 'projectName', 'agent', 'task', 'status', 'result', 'worktree', 'branch', 'text', 'nextStep'] as const;

export function readChatTurn(value: unknown): DotChatTurn | null {
  const texts = textsOf(value, TURN_TEXTS);
  const fields = fieldsOf(value);
  const ts = numberOr(fields?.ts, null);
  const taskId = fields?.taskId === null ? null : textOr(fields?.taskId, undefined);
  if (texts === null || ts === null || taskId === undefined) return null;
  return { ...texts, ts, taskId };
}

export function readTask(value: unknown): DotTask | null {
  const texts = textsOf(value, TASK_TEXTS);
  const ts = numberOr(fieldsOf(value)?.ts, null);
  return texts === null || ts === null ? null : { ...texts, ts };
}

function readReply(answer: unknown): [DotChatTurn, DotChatTurn] {
  const fields = fieldsOf(answer);
  const user = readChatTurn(fields?.user);
  const dot = readChatTurn(fields?.dot);
  if (user === null || dot === null) throw new Error(UNREADABLE_ANSWER);
  return [user, dot];
}

const timers: Schedule = (run, ms) => {
  const timer = setTimeout(run, ms);
  return () => clearTimeout(timer);
};

export class DotPanel extends Observable {
  turns: DotChatTurn[] = [];
  tasks: DotTask[] = [];
  chatError: string | null = null;
  tasksError: string | null = null;
  sending = false;
  startError: string | null = null;
  starting = false;
  opened: OpenTask | null = null;
  private cancelRefresh: (() => void) | null = null;
  // A history read that overlaps a message may hold its question without
  // its answer: the history is then read again once the message is through.
  private sends = 0;
  private historyStale = false;

  constructor(private readonly deps: DotDeps) {
    super();
  }

  // Each opening of the view reads the history and the tasks again.
  async show(): Promise<void> {
    await Promise.all([this.loadHistory(), this.refreshTasks()]);
  }

  get refreshing(): boolean {
    return this.cancelRefresh !== null;
  }

  stopRefreshing(): void {
    this.cancelRefresh?.();
    this.cancelRefresh = null;
  }

  // A failed message stays in the composer: the answer says false.
  async send(message: string): Promise<boolean> {
    if (this.sending) return false;
    this.sending = true;
    this.sends += 1;
    this.chatError = null;
    this.changed();
    let reply: [DotChatTurn, DotChatTurn] | null = null;
    let failure: string | null = null;
    try {
      reply = readReply(await this.deps.call('dot_chat', { message, project: this.deps.project() }));
    } catch (error) {
      failure = errorText(error);
    }
    this.sending = false;
    if (this.historyStale) {
      this.historyStale = false;
      await this.loadHistory();
    } else if (reply !== null) {
      this.turns = [...this.turns, ...reply];
    }
    if (failure !== null) this.chatError = failure;
    // The task it started or queued joins the list, which then keeps current.
    if (reply !== null && reply[1].taskId !== null) void this.refreshTasks();
    this.changed();
    return reply !== null;
  }

  // A task handed to dot directly; the answer says whether it started, and
  // the started task opens.
  async start(sentence: string): Promise<boolean> {
    if (this.starting) return false;
    this.starting = true;
    this.startError = null;
    this.changed();
    try {
      const id = textOr(fieldsOf(await this.deps.call('dot_run', { task: sentence, project: this.deps.project() }))?.taskId, null);
      if (id === null) throw new Error(UNREADABLE_ANSWER);
      await this.refreshTasks();
      void this.openTask(id);
      return true;
    } catch (error) {
      this.startError = errorText(error);
      return false;
    } finally {
      this.starting = false;
      this.changed();
    }
  }

  async openTask(id: string): Promise<void> {
    this.opened = { id, task: this.tasks.find((task) => task.id === id) ?? null, error: null };
    this.changed();
    let shown: OpenTask;
    try {
      const answer = await this.deps.call('dot_task', { id });
      const task = answer === null ? null : readTask(answer);
      if (answer !== null && task === null) throw new Error(UNREADABLE_ANSWER);
      shown = { id, task, error: task === null ? NO_SUCH_TASK : null };
    } catch (error) {
      shown = { id, task: null, error: errorText(error) };
    }
    // Another task may have been opened meanwhile.
    if (this.opened?.id !== id) return;
    this.opened = shown;
    this.changed();
  }

  closeTask(): void {
    this.opened = null;
    this.changed();
  }

  async refreshTasks(): Promise<void> {
    this.stopRefreshing();
    try {
      this.tasks = listOf(await this.deps.call('dot_tasks'), readTask);
      this.tasksError = null;
      this.followOpened();
    } catch (error) {
      this.tasksError = errorText(error);
    }
    // A refresh started meanwhile may have scheduled one already.
    this.stopRefreshing();
    if (this.deps.shown() && this.tasks.some(unfinished)) {
      this.cancelRefresh = (this.deps.schedule ?? timers)(() => {
        this.cancelRefresh = null;
        if (this.deps.shown()) void this.refreshTasks();
      }, REFRESH_MS);
    }
    this.changed();
  }

  private async loadHistory(): Promise<void> {
    const sendsBefore = this.sends;
    try {
      const turns = listOf(await this.deps.call('dot_chat_log'), readChatTurn);
      if (this.sending) {
        this.historyStale = true;
        return;
      }
      if (this.sends !== sendsBefore) return this.loadHistory();
      this.turns = turns;
      this.chatError = null;
    } catch (error) {
      this.chatError = errorText(error);
    }
    this.changed();
  }

  // The opened task shows what the newest list says of it.
  private followOpened(): void {
    const opened = this.opened;
    const listed = opened && this.tasks.find((task) => task.id === opened.id);
    if (opened && listed) this.opened = { id: opened.id, task: listed, error: null };
  }
}
