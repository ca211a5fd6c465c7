// The quality gate of one worktree (the project folder or an agent's
// worktree): its command, the outcomes it recorded, and the question whether
// to discard a turn's changes that failed it.
import { errorText } from '../bridge';
import { UNREADABLE_ANSWER, type Call } from '../contract/call';
import { fieldsOf, listOf, numberOr, Observable, textOr } from '../views/observable';

export type GateStatus = 'keep' | 'discard' | 'crash';

export interface GateRow {
  id: string;
  threadId: string;
  projectRoot: string;
  command: string;
  commit: string;
  exitCode: number | null;
  passed: boolean;
  durationMs: number;
  status: GateStatus;
  description: string;
  logTail: string;
}

export interface PendingDiscard {
  id: string;
  threadId: string;
  prompt: string;
}

export interface GateCommandFile {
  // Empty when the worktree has none.
  command: string;
  // False for a gate file that came with the repository (cloned, pulled, or
  // written by an agent) whose bytes the user has not set or confirmed: its
  // command does not run until confirmed.
  confirmed: boolean;
}

const STATUSES: readonly string[] = ['keep', 'discard', 'crash'];

export function readGateRow(value: unknown): GateRow | null {
  const fields = fieldsOf(value);
  if (fields === null) return null;
  const texts = ['id', 'threadId', 'projectRoot', 'command', 'commit', 'description', 'logTail'].map((key) => textOr(fields[key], null));
  if (texts.includes(null)) return null;
  const [id, threadId, projectRoot, command, commit, description, logTail] = texts as string[];
  const exitCode = fields.exitCode === null ? null : numberOr(fields.exitCode, undefined);
  const durationMs = numberOr(fields.durationMs, null);
  if (exitCode === undefined || durationMs === null || typeof fields.passed !== 'boolean') return null;
  if (typeof fields.status !== 'string' || !STATUSES.includes(fields.status)) return null;
  const status = fields.status as GateStatus;
  return { id, threadId, projectRoot, command, commit, exitCode, passed: fields.passed, durationMs, status, description, logTail };
}

export function readPending(answer: unknown): PendingDiscard | null {
  if (answer === null) return null;
  const fields = fieldsOf(answer);
  const id = textOr(fields?.id, null);
  const threadId = textOr(fields?.threadId, null);
  const prompt = textOr(fields?.prompt, null);
  if (id === null || threadId === null || prompt === null) throw new Error(UNREADABLE_ANSWER);
  return { id, threadId, prompt };
}

export function readCommandFile(answer: unknown): GateCommandFile {
  const fields = fieldsOf(answer);
  const command = textOr(fields?.command, null);
  const confirmed = fields?.confirmed ?? true;
  if (command === null || typeof confirmed !== 'boolean') throw new Error(UNREADABLE_ANSWER);
  return { command, confirmed };
}

export const STATUS_TEXT: Readonly<Record<GateStatus, string>> = { keep: 'Kept', discard: 'Discarded', crash: 'Crashed' };

export function durationText(ms: number): string {
  if (ms < 1000) return `${ms} ms`;
  const seconds = ms / 1000;
  if (seconds < 60) return `${seconds.toFixed(1)} s`;
  return `${Math.floor(seconds / 60)} min ${Math.round(seconds % 60)} s`;
}

// Each part loads on its own: a broken ledger leaves the command editable.
export interface Part<T> {
  value: T;
  error: string | null;
}

const empty = <T>(value: T): Part<T> => ({ value, error: null });

export class GatePanel extends Observable {
  command: Part<GateCommandFile | null> = empty(null);
  rows: Part<GateRow[]> = empty([]);
  pending: Part<PendingDiscard | null> = empty(null);
  loaded = false;
  // One change at a time: setting the command or answering the question.
  busy = false;
  saved = false;

  constructor(
    private readonly call: Call,
    readonly workdir: string,
  ) {
    super();
  }

  async refresh(): Promise<void> {
    const { call, workdir } = this;
    const [command, rows, pending] = await Promise.all([
      this.load(async () => readCommandFile(await call('gate_command', { workdir })), null),
      this.load(async () => listOf(await call('gate_rows', { workdir }), readGateRow), [] as GateRow[]),
      this.load(async () => readPending(await call('gate_pending', { workdir })), null),
    ]);
    this.command = command;
    this.rows = rows;
    this.pending = pending;
    this.loaded = true;
    this.changed();
  }

  // The program trims and checks the command; a refusal leaves the shown
  // command as it was.
  async setCommand(text: string): Promise<void> {
    await this.change(async () => {
      await this.call('gate_set_command', { workdir: this.workdir, command: text });
      this.command = await this.load(async () => readCommandFile(await this.call('gate_command', { workdir: this.workdir })), null);
      this.saved = this.command.error === null;
    }, (error) => (this.command = { value: this.command.value, error }));
  }

  // Setting the shipped command as it stands is the user's confirmation of
  // those bytes.
  async confirmShipped(): Promise<void> {
    const shipped = this.command.value;
    if (shipped === null || shipped.confirmed || shipped.command === '') return;
    await this.setCommand(shipped.command);
  }

  // Discard (confirmed) resets the worktree to the last kept commit; keep
  // leaves the changes. Either way the question is gone.
  async answerDiscard(confirmed: boolean): Promise<void> {
    const question = this.pending.value;
    if (question === null) return;
    await this.change(async () => {
      await this.call('gate_confirm_discard', { workdir: this.workdir, pendingId: question.id, confirmed });
      await this.refresh();
    }, (error) => (this.pending = { value: question, error }));
  }

  private async change(act: () => Promise<void>, failed: (error: string) => void): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.saved = false;
    this.changed();
    try {
      await act();
    } catch (error) {
      failed(errorText(error));
    } finally {
      this.busy = false;
      this.changed();
    }
  }

  private async load<T>(read: () => Promise<T>, fallback: T): Promise<Part<T>> {
    try {
      return { value: await read(), error: null };
    } catch (error) {
      return { value: fallback, error: errorText(error) };
    }
  }
}
