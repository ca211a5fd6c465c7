// The quality gate of one worktree (the project folder or an agent's
// worktree): its command, the outcomes it recorded, and the question whether
// to discard a turn's changes that failed it.
import { errorText } from '../bridge';
import { UNREADABLE_ANSWER, type Call } from '../contract/call';
import { fieldsOf, listOf, numberOr, Observable, textOr } from '../views/observable';
import { suggestedCommand, type ProjectFiles } from './suggest';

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
  // False for a gate file whose bytes the user has not set or confirmed
  // here (it came with the repository, or another program wrote it): its
  // command does not run until confirmed. Null when the answer does not say.
  confirmed: boolean | null;
}

// The outcome the program records when it did not run an unconfirmed
// gate file's command.
export const UNCONFIRMED_DESCRIPTION =
  'Quality gate command not confirmed for this worktree; nothing ran and the changes are kept';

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
  const confirmed = fields?.confirmed ?? null;
  if (command === null || (confirmed !== null && typeof confirmed !== 'boolean')) throw new Error(UNREADABLE_ANSWER);
  return { command, confirmed };
}

// The outcome the program records for an agent's failed turn.
export const AGENT_FAILED = 'Agent failed before a gate decision';

export const STATUS_TEXT: Readonly<Record<GateStatus, string>> = { keep: 'Kept', discard: 'Discarded', crash: 'Crashed' };

// A turn the gate never checked (no command, the agent failed, the command
// not confirmed) is no crash of the gate's.
export function outcomeText(row: GateRow): string {
  const unchecked = row.command === '' || row.description === AGENT_FAILED || row.description === UNCONFIRMED_DESCRIPTION;
  return row.status === 'crash' && unchecked ? 'Not checked' : STATUS_TEXT[row.status];
}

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
  // The command the project's files suggest, if any.
  suggestion: string | null = null;
  // One change at a time: setting the command or answering the question.
  busy = false;
  saved = false;
  // Commands set through this panel, which the program has confirmed.
  private readonly setHere = new Set<string>();

  constructor(
    private readonly call: Call,
    readonly workdir: string,
    private readonly files: ProjectFiles,
  ) {
    super();
  }

  async refresh(): Promise<void> {
    const { call, workdir } = this;
    const [command, rows, pending, suggestion] = await Promise.all([
      this.load(async () => readCommandFile(await call('gate_command', { workdir })), null),
      this.load(async () => listOf(await call('gate_rows', { workdir }), readGateRow), [] as GateRow[]),
      this.load(async () => readPending(await call('gate_pending', { workdir })), null),
      // Only a hint: a folder that cannot be listed suggests nothing.
      this.load(() => suggestedCommand(this.files), null),
    ]);
    this.command = command;
    this.rows = rows;
    this.pending = pending;
    this.suggestion = suggestion.value;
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
      if (this.command.value) this.setHere.add(this.command.value.command);
    }, (error) => (this.command = { value: this.command.value, error }));
  }

  // Whether the gate file's command waits for the user: the program says
  // so, or, when its answer does not say, the newest outcome is its refusal
  // to run exactly this command and it has not been set here since.
  get awaitsConfirmation(): boolean {
    const file = this.command.value;
    if (file === null || file.command === '' || file.confirmed === true) return false;
    if (file.confirmed === false) return true;
    const newest = this.rows.value[this.rows.value.length - 1];
    return (
      newest?.status === 'crash' &&
      newest.description === UNCONFIRMED_DESCRIPTION &&
      newest.command === file.command &&
      !this.setHere.has(file.command)
    );
  }

  // Setting the command as it stands is the user's confirmation of it.
  async confirmShipped(): Promise<void> {
    const file = this.command.value;
    if (file === null || !this.awaitsConfirmation) return;
    await this.setCommand(file.command);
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
