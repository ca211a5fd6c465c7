// Saved tasks of the window's project as the task commands exchange them,
// and the editor's draft of one task. Texts go to the store and come back
// exactly as typed: nothing here trims them.
import { errorText } from '../bridge';
import type { Call } from '../contract/call';

export const AGENTS = [
  'claude',
  'codex',
  'opencode',
  'agy',
  'pi',
  'goose',
  'copilot',
  'muse',
  'kilo',
  'kimi',
  'grok',
  'hermes',
] as const;

export interface SkillReference {
  id: string;
  name: string;
  path: string;
}

export interface TaskConfig {
  name: string;
  agent: string;
  instructions: string;
  files: string[];
  skills: SkillReference[];
}

export interface TaskRevision {
  taskId: string;
  revisionId: string;
  version: number;
  createdAt: number;
  config: TaskConfig;
}

export interface NativeTaskSession {
  agent: string;
  id: string;
  cwd: string;
  nativePath: string;
}

export type RunStatus = 'launching' | 'running' | 'exited' | 'launchFailed';

export interface TaskRun {
  id: string;
  revision: TaskRevision;
  sessionId: string;
  request: string;
  status: RunStatus;
  createdAt: number;
  finishedAt: number | null;
  exitCode: number | null;
  error: string | null;
  nativeSession: NativeTaskSession | null;
  resumeOf: string | null;
  bindingError: string | null;
}

// The commands answer in these forms; an answer of another shape is a fault
// of the other side, shown rather than half-read.
const UNREADABLE = 'The app sent something this screen cannot read.';

function isRevision(value: unknown): value is TaskRevision {
  const revision = value as TaskRevision;
  return (
    typeof value === 'object' &&
    value !== null &&
    typeof revision.revisionId === 'string' &&
    typeof revision.taskId === 'string' &&
    typeof revision.config === 'object' &&
    revision.config !== null
  );
}

function isRun(value: unknown): value is TaskRun {
  return typeof value === 'object' && value !== null && typeof (value as TaskRun).id === 'string' && isRevision((value as TaskRun).revision);
}

function listOf<T>(value: unknown, is: (entry: unknown) => entry is T): T[] {
  if (!Array.isArray(value) || !value.every(is)) throw UNREADABLE;
  return value;
}

function revisionOf(value: unknown): TaskRevision {
  if (!isRevision(value)) throw UNREADABLE;
  return value;
}

export const listTasks = async (call: Call) => listOf(await call('list_tasks'), isRevision);
export const taskHistory = async (call: Call, taskId: string) => listOf(await call('task_history', { taskId }), isRevision);
export const taskRevision = async (call: Call, revisionId: string) => revisionOf(await call('task_revision', { revisionId }));
export const listTaskRuns = async (call: Call) => listOf(await call('list_task_runs'), isRun);

// How a run's state reads in its row.
export function runStatusText(run: TaskRun): string {
  switch (run.status) {
    case 'launching':
      return 'Launching';
    case 'running':
      return 'Running';
    case 'exited':
      return run.exitCode === null ? 'Exited' : `Exited with code ${run.exitCode}`;
    case 'launchFailed':
      return run.error === null ? 'Launch failed' : `Launch failed: ${run.error}`;
  }
}

// The editor's fields. File references are edited one per line.
export interface TaskDraft {
  name: string;
  agent: string;
  instructions: string;
  files: string;
}

export function draftOf(config: TaskConfig | null): TaskDraft {
  if (!config) return { name: '', agent: AGENTS[0], instructions: '', files: '' };
  return { name: config.name, agent: config.agent, instructions: config.instructions, files: config.files.join('\n') };
}

// Empty lines are only spacing between references.
export function configOf(draft: TaskDraft, skills: SkillReference[]): TaskConfig {
  const files = draft.files.split('\n').filter((line) => line !== '');
  return { name: draft.name, agent: draft.agent, instructions: draft.instructions, files, skills };
}

// One task being edited. A save that fails, a stale revision among the
// reasons, keeps the draft as typed and shows the failure's text.
export class TaskEditor {
  draft: TaskDraft;
  error: string | null = null;
  saving = false;

  // The attached skills, as the catalogue resolved them.
  skills: SkillReference[];

  constructor(
    private readonly call: Call,
    public base: TaskRevision | null,
  ) {
    this.draft = draftOf(base?.config ?? null);
    this.skills = [...(base?.config.skills ?? [])];
  }

  get dirty(): boolean {
    const saved = draftOf(this.base?.config ?? null);
    const savedSkills = (this.base?.config.skills ?? []).map((skill) => skill.id).join('\n');
    return (
      (Object.keys(saved) as Array<keyof TaskDraft>).some((key) => saved[key] !== this.draft[key]) ||
      savedSkills !== this.skills.map((skill) => skill.id).join('\n')
    );
  }

  // A skill attached twice is kept once.
  attach(skill: SkillReference): void {
    if (!this.skills.some((attached) => attached.id === skill.id)) this.skills = [...this.skills, skill];
  }

  detach(id: string): void {
    this.skills = this.skills.filter((skill) => skill.id !== id);
  }

  // Saves over the revision the editor shows.
  save(): Promise<TaskRevision | null> {
    return this.saveWith(this.base?.taskId ?? null, this.base?.revisionId ?? null);
  }

  // Keeps the draft as a task of its own, away from a task changed elsewhere.
  saveAsNew(): Promise<TaskRevision | null> {
    return this.saveWith(null, null);
  }

  // Drops the draft for the task's newest revision.
  async reloadLatest(): Promise<void> {
    if (!this.base) return;
    try {
      const [latest] = await taskHistory(this.call, this.base.taskId);
      if (latest) this.show(latest);
    } catch (error) {
      this.error = errorText(error);
    }
  }

  private async saveWith(taskId: string | null, expectedRevision: string | null): Promise<TaskRevision | null> {
    this.saving = true;
    try {
      const config = configOf(this.draft, this.skills);
      const saved = revisionOf(await this.call('save_task', { taskId, expectedRevision, config }));
      this.show(saved);
      return saved;
    } catch (error) {
      this.error = errorText(error);
      return null;
    } finally {
      this.saving = false;
    }
  }

  private show(revision: TaskRevision): void {
    this.base = revision;
    this.draft = draftOf(revision.config);
    this.skills = [...revision.config.skills];
    this.error = null;
  }
}
