// Automations as the automation commands exchange them, and the editor's
// draft of one definition. Texts go to the program as typed: nothing here
// trims them; the program's review says what is wrong with a definition.
import { UNREADABLE_ANSWER } from '../contract/call';
import { fieldsOf, type Fields } from '../views/observable';

export type ForkPolicy = 'in_place' | 'new_worktree' | 'new_branch';
export type CleanupPolicy = 'always_keep' | 'keep_on_failure' | 'always_delete';
export type GithubResource = 'issue' | 'pullRequest';
export type GithubActivity = 'opened' | 'updated';

export interface GithubWatch {
  remote: string;
  repository: string;
  resource: GithubResource;
  activity: GithubActivity;
  labels: string[];
}

export type Execution = { kind: 'agent'; revisionId: string } | { kind: 'command'; program: string; args: string[] };
export type Trigger = { kind: 'interval' } | { kind: 'github'; watch: GithubWatch };

export interface AutomationConfig {
  name: string;
  execution: Execution;
  request: string;
  intervalMinutes: number;
  firstRunAt: number;
  timeoutMinutes: number;
  enabled: boolean;
  trigger: Trigger;
  fork: { policy: ForkPolicy; cleanup: CleanupPolicy };
  postTo: string[];
}

export interface Automation {
  id: string;
  workspace: string;
  version: number;
  config: AutomationConfig;
  nextRunAt: number;
  deleted: boolean;
}

export type RunStatus = 'queued' | 'running' | 'exited' | 'failed' | 'timedOut' | 'outputLimit' | 'cancelled' | 'interrupted';

export interface AutomationRun {
  id: string;
  automation: Automation;
  trigger: 'manual' | 'schedule' | 'github';
  scheduledAt: number;
  missedCount: number;
  status: RunStatus;
  startedAt: number | null;
  finishedAt: number | null;
  exitCode: number | null;
  error: string | null;
  stdout: string;
  stderr: string;
  worktree: string | null;
  branch: string | null;
  baseHead: string | null;
  changes: string;
  changesTruncated: boolean;
  read: boolean;
  cancelRequested: boolean;
}

export interface SchedulerStatus {
  running: boolean;
  message: string;
  owner: string;
}

export interface WatchStatus {
  automationId: string;
  activatedAt: number;
  lastCheckedAt: number | null;
  error: string | null;
  pending: number;
}

export interface Snapshot {
  automations: Automation[];
  runs: AutomationRun[];
  scheduler: SchedulerStatus;
  watches: WatchStatus[];
  githubNotBefore: number;
}

export interface SaveRequest {
  id: string | null;
  expectedVersion: number | null;
  config: AutomationConfig;
}

export interface Review {
  token: string;
  description: string;
}

// Answers are checked for the fields this page reads; anything else is the
// other side's fault, shown rather than half-read.
function must<T>(value: T | null | undefined): T {
  if (value === null || value === undefined) throw new Error(UNREADABLE_ANSWER);
  return value;
}

function fields(value: unknown): Fields {
  return must(fieldsOf(value));
}

function isText(value: unknown): value is string {
  return typeof value === 'string';
}

function isNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

function textOrNull(value: unknown): string | null {
  if (value === null || value === undefined) return null;
  if (!isText(value)) throw new Error(UNREADABLE_ANSWER);
  return value;
}

function numberOrNull(value: unknown): number | null {
  if (value === null || value === undefined) return null;
  if (!isNumber(value)) throw new Error(UNREADABLE_ANSWER);
  return value;
}

function text(value: unknown): string {
  if (!isText(value)) throw new Error(UNREADABLE_ANSWER);
  return value;
}

function number(value: unknown): number {
  if (!isNumber(value)) throw new Error(UNREADABLE_ANSWER);
  return value;
}

function bool(value: unknown): boolean {
  if (typeof value !== 'boolean') throw new Error(UNREADABLE_ANSWER);
  return value;
}

function list<T>(value: unknown, read: (entry: unknown) => T): T[] {
  if (!Array.isArray(value)) throw new Error(UNREADABLE_ANSWER);
  return value.map(read);
}

function readExecution(value: unknown): Execution {
  const f = fields(value);
  if (f.kind === 'agent') return { kind: 'agent', revisionId: text(f.revisionId) };
  if (f.kind === 'command') return { kind: 'command', program: text(f.program), args: list(f.args, text) };
  throw new Error(UNREADABLE_ANSWER);
}

function readTrigger(value: unknown): Trigger {
  const f = fields(value);
  if (f.kind === 'interval') return { kind: 'interval' };
  if (f.kind !== 'github') throw new Error(UNREADABLE_ANSWER);
  const w = fields(f.watch);
  return {
    kind: 'github',
    watch: {
      remote: text(w.remote),
      repository: text(w.repository),
      resource: text(w.resource) as GithubResource,
      activity: text(w.activity) as GithubActivity,
      labels: list(w.labels, text),
    },
  };
}

export function readConfig(value: unknown): AutomationConfig {
  const f = fields(value);
  const fork = fields(f.fork);
  return {
    name: text(f.name),
    execution: readExecution(f.execution),
    request: text(f.request),
    intervalMinutes: number(f.intervalMinutes),
    firstRunAt: number(f.firstRunAt),
    timeoutMinutes: number(f.timeoutMinutes),
    enabled: bool(f.enabled),
    trigger: readTrigger(f.trigger),
    fork: { policy: text(fork.policy) as ForkPolicy, cleanup: text(fork.cleanup) as CleanupPolicy },
    postTo: list(f.postTo, text),
  };
}

export function readAutomation(value: unknown): Automation {
  const f = fields(value);
  return {
    id: text(f.id),
    workspace: text(f.workspace),
    version: number(f.version),
    config: readConfig(f.config),
    nextRunAt: number(f.nextRunAt),
    deleted: bool(f.deleted),
  };
}

export function readRun(value: unknown): AutomationRun {
  const f = fields(value);
  return {
    id: text(f.id),
    automation: readAutomation(f.automation),
    trigger: text(f.trigger) as AutomationRun['trigger'],
    scheduledAt: number(f.scheduledAt),
    missedCount: number(f.missedCount),
    status: text(f.status) as RunStatus,
    startedAt: numberOrNull(f.startedAt),
    finishedAt: numberOrNull(f.finishedAt),
    exitCode: numberOrNull(f.exitCode),
    error: textOrNull(f.error),
    stdout: text(f.stdout),
    stderr: text(f.stderr),
    worktree: textOrNull(f.worktree),
    branch: textOrNull(f.branch),
    baseHead: textOrNull(f.baseHead),
    changes: text(f.changes),
    changesTruncated: bool(f.changesTruncated),
    read: bool(f.read),
    cancelRequested: bool(f.cancelRequested),
  };
}

export function readScheduler(value: unknown): SchedulerStatus {
  const f = fields(value);
  return { running: bool(f.running), message: text(f.message), owner: text(f.owner) };
}

function readWatch(value: unknown): WatchStatus {
  const f = fields(value);
  return {
    automationId: text(f.automationId),
    activatedAt: number(f.activatedAt),
    lastCheckedAt: numberOrNull(f.lastCheckedAt),
    error: textOrNull(f.error),
    pending: number(f.pending),
  };
}

export function readSnapshot(value: unknown): Snapshot {
  const f = fields(value);
  return {
    automations: list(f.automations, readAutomation),
    runs: list(f.runs, readRun),
    scheduler: readScheduler(f.scheduler),
    watches: list(f.watches, readWatch),
    githubNotBefore: number(f.github_not_before),
  };
}

export function readReview(value: unknown): Review {
  const f = fields(value);
  return { token: text(f.token), description: text(f.description) };
}

export const ACTIVE_STATUSES: readonly RunStatus[] = ['queued', 'running'];

const STATUS_TEXT: Record<RunStatus, string> = {
  queued: 'Queued',
  running: 'Running',
  exited: 'Finished',
  failed: 'Failed',
  timedOut: 'Timed out',
  outputLimit: 'Output limit reached',
  cancelled: 'Cancelled',
  interrupted: 'Interrupted',
};

// How a run's state reads in its row.
export function runStatusText(run: AutomationRun): string {
  const base = STATUS_TEXT[run.status] ?? run.status;
  if (run.status === 'running' && run.cancelRequested) return 'Cancelling';
  if (run.status === 'failed' && run.exitCode !== null) return `${base} with code ${run.exitCode}`;
  return base;
}

// The editor's fields, as typed. Lists are edited one entry per line
// (arguments, channels) or separated by commas (labels).
export interface Draft {
  name: string;
  kind: 'agent' | 'command';
  revisionId: string;
  program: string;
  args: string;
  request: string;
  intervalMinutes: string;
  firstRunAt: string;
  timeoutMinutes: string;
  enabled: boolean;
  trigger: 'interval' | 'github';
  remote: string;
  repository: string;
  resource: GithubResource;
  activity: GithubActivity;
  labels: string;
  policy: ForkPolicy;
  cleanup: CleanupPolicy;
  postTo: string;
}

function pad(value: number): string {
  return String(value).padStart(2, '0');
}

// A moment as the local date and time an <input type="datetime-local"> shows.
export function localInput(millis: number): string {
  const at = new Date(millis);
  return `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())}T${pad(at.getHours())}:${pad(at.getMinutes())}`;
}

export function draftOf(config: AutomationConfig | null, now: number): Draft {
  const watch = config?.trigger.kind === 'github' ? config.trigger.watch : null;
  const execution = config?.execution;
  return {
    name: config?.name ?? '',
    kind: execution?.kind ?? 'command',
    revisionId: execution?.kind === 'agent' ? execution.revisionId : '',
    program: execution?.kind === 'command' ? execution.program : '',
    args: execution?.kind === 'command' ? execution.args.join('\n') : '',
    request: config?.request ?? '',
    intervalMinutes: String(config?.intervalMinutes ?? 60),
    firstRunAt: localInput(config?.firstRunAt ?? now),
    timeoutMinutes: String(config?.timeoutMinutes ?? 30),
    enabled: config?.enabled ?? true,
    trigger: config?.trigger.kind ?? 'interval',
    remote: watch?.remote ?? 'origin',
    repository: watch?.repository ?? '',
    resource: watch?.resource ?? 'issue',
    activity: watch?.activity ?? 'opened',
    labels: watch?.labels.join(', ') ?? '',
    policy: config?.fork.policy ?? 'new_worktree',
    cleanup: config?.fork.cleanup ?? 'always_keep',
    postTo: config?.postTo.join('\n') ?? '',
  };
}

function lines(text: string): string[] {
  return text.split('\n').filter((line) => line !== '');
}

// Arguments one per line; an empty line in between is an empty argument,
// a last line break ends the list.
export function argumentLines(text: string): string[] {
  if (text === '') return [];
  const all = text.split('\n');
  if (all[all.length - 1] === '') all.pop();
  return all;
}

function wholeNumber(text: string, what: string): number {
  const value = Number(text);
  if (text.trim() === '' || !Number.isInteger(value)) throw new Error(`${what} must be a whole number`);
  return value;
}

// The definition a draft describes. Only what JSON cannot carry is refused
// here; every rule of a definition is the program's.
export function configOf(draft: Draft): AutomationConfig {
  const firstRunAt = new Date(draft.firstRunAt).getTime();
  if (!Number.isFinite(firstRunAt)) throw new Error('Choose a first run date and time');
  const execution: Execution =
    draft.kind === 'agent'
      ? { kind: 'agent', revisionId: draft.revisionId }
      : { kind: 'command', program: draft.program, args: argumentLines(draft.args) };
  const trigger: Trigger =
    draft.trigger === 'github'
      ? {
          kind: 'github',
          watch: {
            remote: draft.remote,
            repository: draft.repository,
            resource: draft.resource,
            activity: draft.activity,
            labels: draft.labels.split(',').map((label) => label.trim()).filter((label) => label !== ''),
          },
        }
      : { kind: 'interval' };
  return {
    name: draft.name,
    execution,
    request: draft.request,
    intervalMinutes: wholeNumber(draft.intervalMinutes, 'The interval'),
    firstRunAt,
    timeoutMinutes: wholeNumber(draft.timeoutMinutes, 'The time limit'),
    enabled: draft.enabled,
    trigger,
    fork: { policy: draft.policy, cleanup: draft.cleanup },
    postTo: lines(draft.postTo),
  };
}
