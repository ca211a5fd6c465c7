// The source control panel's state: the project's git status with its
// revision token, which every commit, sync and draft hands back so that the
// endpoint refuses to act on a state the user has not seen.
import { errorText } from '../bridge';
import { UNREADABLE_ANSWER } from '../contract/call';
import { fieldsOf, textOf, type Fields, type Machine } from '../files/machine';
import type { KeyValueStore } from '../prefs';
import { Observable } from '../views/observable';

export interface GitChange {
  path: string;
  originalPath: string | null;
  index: string;
  worktree: string;
  conflict: boolean;
  actionable: boolean;
}

export interface GitStatus {
  available: boolean;
  message: string | null;
  canInitialize: boolean;
  branch: string;
  upstream: string | null;
  ahead: number;
  behind: number;
  changes: GitChange[];
  branches: string[];
  remotes: string[];
  revision: string;
}

export type NetworkOperation = 'fetch' | 'pull' | 'push';
export type DiffSide = 'working' | 'staged';

export const PR_BASE_KEY = 'corvandel.simple.git.prBase';

export type PrBaseStore = KeyValueStore & { removeItem(key: string): void };

// The base branch for pull requests: trimmed, and removed when empty.
export function readPrBase(store: KeyValueStore): string {
  return (store.getItem(PR_BASE_KEY) ?? '').trim();
}

export function writePrBase(store: PrBaseStore, base: string): void {
  const trimmed = base.trim();
  if (trimmed === '') store.removeItem(PR_BASE_KEY);
  else store.setItem(PR_BASE_KEY, trimmed);
}

const RUNNING: Record<NetworkOperation, string> = { fetch: 'Fetching from', pull: 'Pulling from', push: 'Pushing to' };
const DONE: Record<NetworkOperation, string> = { fetch: 'Fetched from', pull: 'Pulled from', push: 'Pushed to' };

export function networkText(operation: NetworkOperation, remote: string, done: boolean): string {
  return `${(done ? DONE : RUNNING)[operation]} ${remote}`;
}

// A new draft's title: the branch name with each run of "-", "_" and "/"
// turned into one space.
export function draftTitle(branch: string): string {
  return branch.replace(/[-_/]+/g, ' ');
}

const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : []);
const count = (value: unknown): number => (typeof value === 'number' && value >= 0 ? value : 0);

export function readStatus(value: unknown): GitStatus {
  const fields = fieldsOf(value);
  const text = (key: string) => (typeof fields[key] === 'string' ? (fields[key] as string) : '');
  const changes = Array.isArray(fields.changes) ? fields.changes : [];
  return {
    available: fields.available === true,
    message: typeof fields.message === 'string' ? fields.message : null,
    canInitialize: fields.canInitialize === true,
    branch: text('branch'),
    upstream: typeof fields.upstream === 'string' ? fields.upstream : null,
    ahead: count(fields.ahead),
    behind: count(fields.behind),
    changes: changes.map((change) => {
      const item = fieldsOf(change);
      return {
        path: textOf(item, 'path'),
        originalPath: typeof item.originalPath === 'string' ? item.originalPath : null,
        index: typeof item.index === 'string' ? item.index : '.',
        worktree: typeof item.worktree === 'string' ? item.worktree : '.',
        conflict: item.conflict === true,
        actionable: item.actionable === true,
      };
    }),
    branches: texts(fields.branches),
    remotes: texts(fields.remotes),
    revision: text('revision'),
  };
}

// Staged: a change whose index side says something; unstaged: one whose
// working side does (untracked files are "?" on both and count as unstaged).
export function isStaged(change: GitChange): boolean {
  return change.index !== '.' && change.index !== '?';
}

export function isUnstaged(change: GitChange): boolean {
  return change.worktree !== '.';
}

// The remote to sync with: the upstream's, else "origin", else the first.
export function defaultRemote(status: GitStatus): string | null {
  const upstreamRemote = status.upstream === null ? null : status.upstream.split('/')[0];
  if (upstreamRemote && status.remotes.includes(upstreamRemote)) return upstreamRemote;
  if (status.remotes.includes('origin')) return 'origin';
  return status.remotes[0] ?? null;
}

export interface PullRequest {
  number: number;
  title: string;
  url: string;
  headRefName: string;
  baseRefName: string;
  isDraft: boolean;
  author: string;
}

export function readPullRequests(value: unknown): PullRequest[] {
  if (!Array.isArray(value)) throw new Error(UNREADABLE_ANSWER);
  return value.map((entry) => {
    const item = fieldsOf(entry);
    const text = (key: string) => (typeof item[key] === 'string' ? (item[key] as string) : '');
    const author = typeof item.author === 'object' && item.author !== null ? (item.author as Fields).login : '';
    return {
      number: typeof item.number === 'number' ? item.number : 0,
      title: text('title'),
      url: text('url'),
      headRefName: text('headRefName'),
      baseRefName: text('baseRefName'),
      isDraft: item.isDraft === true,
      author: typeof author === 'string' ? author : '',
    };
  });
}

export interface Draft {
  title: string;
  body: string;
  base: string;
}

export class SourceControl extends Observable {
  status: GitStatus | null = null;
  error: string | null = null;
  // What a running or finished fetch, pull or push says.
  network: string | null = null;
  networkOutput: string | null = null;
  busy = false;
  // Requests run side by side in the desktop: only the answer to the status
  // read asked last may be shown, and the panel is busy while any work runs.
  private statusAsked = 0;
  private running = 0;

  constructor(
    private readonly machine: Machine,
    readonly projectRoot: string,
    private readonly store: PrBaseStore,
  ) {
    super();
  }

  async refresh(): Promise<void> {
    await this.run(() => this.readStatus());
  }

  async diff(path: string, side: DiffSide): Promise<string> {
    return textOf(fieldsOf(await this.request('git.diff', { path, side })), 'text');
  }

  stage(path: string, staged: boolean): Promise<void> {
    return this.changeThenRefresh(() => this.request('git.stage', { path, staged }));
  }

  initialize(): Promise<void> {
    return this.changeThenRefresh(() => this.request('git.initialize', {}));
  }

  switchBranch(name: string, create: boolean): Promise<void> {
    return this.changeThenRefresh(() => this.request('git.branch', { name, create }));
  }

  // Resolves true when the commit landed.
  async commit(message: string): Promise<boolean> {
    const revision = this.status?.revision ?? '';
    let landed = false;
    await this.changeThenRefresh(async () => {
      await this.request('git.commit', { message, expected_revision: revision });
      landed = true;
    });
    return landed;
  }

  async sync(operation: NetworkOperation, remote: string): Promise<void> {
    const revision = this.status?.revision ?? '';
    this.network = networkText(operation, remote, false);
    this.networkOutput = null;
    await this.changeThenRefresh(async () => {
      try {
        const result = fieldsOf(await this.request('git.network', { operation, remote, expected_revision: revision }));
        this.network = networkText(operation, remote, true);
        this.networkOutput = typeof result.output === 'string' ? result.output : '';
      } catch (error) {
        this.network = null;
        throw error;
      }
    });
  }

  get prBase(): string {
    return readPrBase(this.store);
  }

  set prBase(base: string) {
    writePrBase(this.store, base);
  }

  connection(remote: string): Promise<Fields> {
    return this.request('github.connection', { remote }).then(fieldsOf);
  }

  async pullRequests(remote: string): Promise<PullRequest[]> {
    return readPullRequests(await this.request('github.list', { remote, kind: 'pullRequests' }));
  }

  pullRequest(remote: string, number: number): Promise<Fields> {
    return this.request('github.pull_request', { remote, number }).then(fieldsOf);
  }

  // Creates a draft pull request of the current branch; resolves its address.
  async createDraft(remote: string, draft: Draft): Promise<string> {
    const title = draft.title.trim();
    if (title === '') throw new Error('Enter a title');
    const base = draft.base.trim();
    if (base === '') throw new Error('Enter a base branch');
    const result = fieldsOf(
      await this.request('github.create_draft', { remote, title, body: draft.body, base, expected_revision: this.status?.revision ?? '' }),
    );
    this.prBase = base;
    return textOf(result, 'url');
  }

  async openUrl(url: string): Promise<void> {
    await this.machine.request('github.open_url', { url });
  }

  private async changeThenRefresh(change: () => Promise<unknown>): Promise<void> {
    let failure: unknown = null;
    await this.run(async () => {
      try {
        await change();
      } catch (error) {
        failure = error;
      }
      await this.readStatus();
    });
    if (failure !== null) {
      this.error = errorText(failure);
      this.changed();
    }
  }

  private async readStatus(): Promise<void> {
    const asked = ++this.statusAsked;
    const status = readStatus(await this.request('git.status', {}));
    if (asked === this.statusAsked) this.status = status;
  }

  private async run(work: () => Promise<void>): Promise<void> {
    this.running++;
    this.busy = true;
    this.error = null;
    this.changed();
    try {
      await work();
    } catch (error) {
      this.error = errorText(error);
    } finally {
      this.busy = --this.running > 0;
      this.changed();
    }
  }

  private request(method: string, params: Record<string, unknown>): Promise<unknown> {
    return this.machine.request(method, params, { projectRoot: this.projectRoot });
  }
}
