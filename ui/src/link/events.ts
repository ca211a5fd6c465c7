// The engine's events for the phones: the projects' event feeds, polled
// every 2 s while the window is seen and every 15 s while hidden; each
// event goes out once. Approval events lead, after a pause, to a check of
// the pending approvals.
import type { EngineLink } from './engine';

export type FeedState = 'connecting' | 'live' | 'offline';

export interface EngineEvent {
  id: string;
  kind?: string;
  [field: string]: unknown;
}

export interface Visibility {
  visible(): boolean;
  // Calls back when the window becomes visible again; gives the undo.
  onVisible(callback: () => void): () => void;
}

export interface FeedListener {
  event(event: EngineEvent): void;
  approvalsMayHaveChanged(): void;
  state?(state: FeedState): void;
}

const VISIBLE_MS = 2000;
const HIDDEN_MS = 15000;
const PROJECTS_EVERY = 15;
const REMEMBERED = 5000;

// A list answer: the array itself, or the array under `key`.
export function listOf(body: unknown, key: string): unknown[] {
  if (Array.isArray(body)) return body;
  if (typeof body === 'object' && body !== null && Array.isArray((body as Record<string, unknown>)[key])) {
    return (body as Record<string, unknown[]>)[key];
  }
  return [];
}

export function idOf(entry: unknown): string | null {
  if (typeof entry !== 'object' || entry === null) return null;
  const id = (entry as Record<string, unknown>).id;
  if (typeof id === 'string' && id !== '') return id;
  return typeof id === 'number' ? String(id) : null;
}

function ok(status: number): boolean {
  return status >= 200 && status < 300;
}

export class EventFeed {
  private stateValue: FeedState = 'connecting';
  private polls = 0;
  private projects: string[] = [];
  private readonly after = new Map<string, string>();
  private readonly seen = new Set<string>();
  private readonly seenOrder: string[] = [];
  private timer: ReturnType<typeof setTimeout> | null = null;
  private stopVisible: (() => void) | null = null;
  private running = false;
  private polling: Promise<void> | null = null;

  constructor(
    private readonly engine: EngineLink,
    private readonly visibility: Visibility,
    private readonly listener: FeedListener,
  ) {}

  get state(): FeedState {
    return this.stateValue;
  }

  start(): void {
    if (this.running) return;
    this.running = true;
    this.stopVisible = this.visibility.onVisible(() => this.pollNow());
    this.pollNow();
  }

  stop(): void {
    this.running = false;
    this.stopVisible?.();
    this.stopVisible = null;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private pollNow(): void {
    if (!this.running || this.polling) return;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.polling = this.poll().finally(() => {
      this.polling = null;
      if (this.running) {
        this.timer = setTimeout(() => this.pollNow(), this.visibility.visible() ? VISIBLE_MS : HIDDEN_MS);
      }
    });
  }

  private async poll(): Promise<void> {
    try {
      if (this.polls % PROJECTS_EVERY === 0) await this.readProjects();
      this.polls += 1;
      for (const project of this.projects) await this.readEvents(project);
      this.setState('live');
    } catch {
      this.setState('offline');
    }
  }

  private async readProjects(): Promise<void> {
    const reply = await this.engine.request('GET', '/v0/projects', null);
    if (!ok(reply.status)) throw new Error(`projects answered ${reply.status}`);
    this.projects = listOf(reply.body, 'projects')
      .map(idOf)
      .filter((id): id is string => id !== null);
  }

  private async readEvents(project: string): Promise<void> {
    const last = this.after.get(project);
    const path =
      `/v0/projects/${encodeURIComponent(project)}/stream` + (last === undefined ? '' : `?after=${encodeURIComponent(last)}`);
    const reply = await this.engine.request('GET', path, null);
    if (!ok(reply.status)) throw new Error(`stream answered ${reply.status}`);
    let approvals = false;
    for (const entry of listOf(reply.body, 'events')) {
      const id = idOf(entry);
      if (id === null) continue;
      this.after.set(project, id);
      // Each project's feed numbers its own events.
      if (!this.remember(`${project}/${id}`)) continue;
      const event = { ...(entry as Record<string, unknown>), id } as EngineEvent;
      this.listener.event(event);
      if (event.kind === 'approval' || event.kind === 'moved') approvals = true;
    }
    if (approvals) this.listener.approvalsMayHaveChanged();
  }

  // False for an event already forwarded.
  private remember(key: string): boolean {
    if (this.seen.has(key)) return false;
    this.seen.add(key);
    this.seenOrder.push(key);
    if (this.seenOrder.length > REMEMBERED) this.seen.delete(this.seenOrder.shift()!);
    return true;
  }

  private setState(state: FeedState): void {
    if (state === this.stateValue) return;
    this.stateValue = state;
    this.listener.state?.(state);
  }
}

// The page's own visibility.
export const documentVisibility: Visibility = {
  visible: () => typeof document === 'undefined' || document.visibilityState !== 'hidden',
  onVisible(callback) {
    const listener = () => {
      if (document.visibilityState === 'visible') callback();
    };
    document.addEventListener('visibilitychange', listener);
    return () => document.removeEventListener('visibilitychange', listener);
  },
};
