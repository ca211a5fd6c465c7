// The tool approvals that wait for the user: the program's list, kept
// current by the changes its "corvandel://approvals" events carry, and the
// user's decisions. Each request counts down to its deadline; the agent is
// told no when it passes.
import { errorText } from '../bridge';
import { UNREADABLE_ANSWER, type Call } from '../contract/call';
import { fieldsOf, listOf, numberOr, Observable, textOr } from '../views/observable';

export const APPROVALS_EVENT = 'corvandel://approvals';

export interface ApprovalRequest {
  id: string;
  source: string;
  chatId: string | null;
  runId: string | null;
  toolName: string;
  input: unknown;
  // Seconds since the Unix epoch.
  createdAt: number;
  expiresAt: number;
}

export type Decision = 'allow' | 'deny';

export type Listen = <T>(event: string, handler: (payload: T) => void) => Promise<() => void>;

function textOrNull(value: unknown): string | null | undefined {
  if (value === null) return null;
  return typeof value === 'string' ? value : undefined;
}

export function readApprovalRequest(value: unknown): ApprovalRequest | null {
  const fields = fieldsOf(value);
  const id = textOr(fields?.id, null);
  const source = textOr(fields?.source, null);
  const toolName = textOr(fields?.toolName, null);
  const chatId = textOrNull(fields?.chatId);
  const runId = textOrNull(fields?.runId);
  const createdAt = numberOr(fields?.createdAt, null);
  const expiresAt = numberOr(fields?.expiresAt, null);
  if (id === null || source === null || toolName === null || chatId === undefined || runId === undefined) return null;
  if (createdAt === null || expiresAt === null) return null;
  return { id, source, chatId, runId, toolName, input: fields?.input ?? null, createdAt, expiresAt };
}

export function readApprovals(answer: unknown): ApprovalRequest[] {
  return listOf(answer, readApprovalRequest);
}

// One change of the waiting list: requests that wait from now on (one of
// an id already shown replaces it) and the ids that no longer wait.
export interface ApprovalsChange {
  added: ApprovalRequest[];
  removed: string[];
}

// An event's payload: {"added": [...], "removed": [...]}, or a whole list
// (as the program sent before it sent changes), which replaces the shown one.
export function readApprovalsEvent(payload: unknown): ApprovalsChange | ApprovalRequest[] {
  if (Array.isArray(payload)) return readApprovals(payload);
  const fields = fieldsOf(payload);
  const added = readApprovals(fields?.added);
  const removed = listOf(fields?.removed, (id) => textOr(id, null));
  return { added, removed };
}

// The list after the change: oldest first, as the program keeps it.
export function applyChange(list: readonly ApprovalRequest[], change: ApprovalsChange | ApprovalRequest[]): ApprovalRequest[] {
  if (Array.isArray(change)) return change;
  const gone = new Set(change.removed);
  const replaced = new Map(change.added.map((request) => [request.id, request]));
  const next = list.filter((request) => !gone.has(request.id)).map((request) => replaced.get(request.id) ?? request);
  const shown = new Set(next.map((request) => request.id));
  for (const request of change.added) if (!shown.has(request.id) && !gone.has(request.id)) next.push(request);
  return next;
}

// Where an allow with remember applies: the chat, else the run; a request
// with neither cannot be remembered.
export function rememberScope(request: ApprovalRequest): string | null {
  if (request.chatId) return `Chat ${request.chatId}`;
  if (request.runId) return `Run ${request.runId}`;
  return null;
}

// Milliseconds until the request's deadline, never below 0.
export function msLeft(request: ApprovalRequest, nowMs: number): number {
  return Math.max(0, request.expiresAt * 1000 - nowMs);
}

// The countdown as minutes and seconds, rounded up so that "0:00" shows
// only once the deadline has passed.
export function timeLeftText(request: ApprovalRequest, nowMs: number): string {
  const left = msLeft(request, nowMs);
  if (left === 0) return 'Expired';
  const seconds = Math.ceil(left / 1000);
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

const SUMMARY_LIMIT = 200;
// The input fields that say what a tool call does, most telling first.
const SUMMARY_KEYS = ['command', 'cmd', 'file_path', 'path', 'url', 'pattern', 'query'];

function oneLine(text: string): string {
  const line = text.replace(/\s+/g, ' ').trim();
  return line.length > SUMMARY_LIMIT ? `${line.slice(0, SUMMARY_LIMIT - 1)}…` : line;
}

// One line that tells what the tool would do with its input.
export function inputSummary(input: unknown): string {
  if (typeof input === 'string') return oneLine(input);
  const fields = fieldsOf(input);
  if (fields !== null) {
    for (const key of SUMMARY_KEYS) {
      const value = fields[key];
      if (typeof value === 'string' && value.trim() !== '') return oneLine(value);
      if (Array.isArray(value) && value.every((part) => typeof part === 'string')) return oneLine(value.join(' '));
    }
  }
  if (input === null || input === undefined) return '';
  return oneLine(JSON.stringify(input));
}

export interface ApprovalsDeps {
  call: Call;
  listen: Listen;
}

export class Approvals extends Observable {
  requests: ApprovalRequest[] = [];
  error: string | null = null;
  // The failure of the last decision of each request that still shows.
  readonly decisionErrors = new Map<string, string>();
  private readonly deciding = new Set<string>();
  // The changes heard while each list asked for is on its way: applied to
  // that list when it comes, since it may be older than some of them.
  private readonly heardDuringRefresh = new Set<Array<ApprovalsChange | ApprovalRequest[]>>();

  constructor(private readonly deps: ApprovalsDeps) {
    super();
  }

  // Listens first, so that no change between the list and the first event
  // is missed.
  async start(): Promise<void> {
    try {
      await this.deps.listen<unknown>(APPROVALS_EVENT, (payload) => this.receive(payload));
    } catch (error) {
      this.error = errorText(error);
    }
    await this.refresh();
  }

  // Every change of the queue sends an event, so a list answered after an
  // event arrived may be older than that change: the changes heard since the
  // list was asked for are applied to it again.
  async refresh(): Promise<void> {
    const heard: Array<ApprovalsChange | ApprovalRequest[]> = [];
    this.heardDuringRefresh.add(heard);
    let list: ApprovalRequest[] | null = null;
    let error: string | null = null;
    try {
      list = readApprovals(await this.deps.call('approvals_pending'));
    } catch (failure) {
      error = errorText(failure);
    } finally {
      this.heardDuringRefresh.delete(heard);
    }
    if (list !== null) this.show(heard.reduce<ApprovalRequest[]>(applyChange, list));
    this.error = error;
    this.changed();
  }

  isDeciding(id: string): boolean {
    return this.deciding.has(id);
  }

  // The program's approvals_decide takes no reason from this page: a denial
  // tells the agent only that it was denied.
  async decide(id: string, decision: Decision, remember = false): Promise<void> {
    if (this.deciding.has(id)) return;
    this.deciding.add(id);
    this.decisionErrors.delete(id);
    this.changed();
    try {
      await this.deps.call('approvals_decide', { requestId: id, decision, remember });
      this.requests = this.requests.filter((request) => request.id !== id);
    } catch (error) {
      this.decisionErrors.set(id, errorText(error));
    } finally {
      this.deciding.delete(id);
      this.changed();
    }
  }

  private receive(payload: unknown): void {
    try {
      const change = readApprovalsEvent(payload);
      for (const heard of this.heardDuringRefresh) heard.push(change);
      this.show(applyChange(this.requests, change));
      this.error = null;
    } catch {
      this.error = UNREADABLE_ANSWER;
    }
    this.changed();
  }

  private show(list: ApprovalRequest[]): void {
    this.requests = list;
    const ids = new Set(list.map((request) => request.id));
    for (const id of this.decisionErrors.keys()) if (!ids.has(id)) this.decisionErrors.delete(id);
  }
}

// The requests of one chat: its own, or those of its running turn.
export function requestsOf(requests: readonly ApprovalRequest[], chatId: string, runId: string | null): ApprovalRequest[] {
  return requests.filter((request) => request.chatId === chatId || (runId !== null && request.runId === runId));
}
