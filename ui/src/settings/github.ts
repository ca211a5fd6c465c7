// Settings → GitHub: whether GitHub CLI is signed in for the project's
// GitHub remote, as the machine endpoint reports it, what to do when gh is
// missing or signed out, and the base branch new pull requests default to.
import { errorText } from '../bridge';
import type { Call } from '../contract/call';
import { h } from '../dom';
import type { Machine } from '../files/machine';
import { defaultRemote, readPrBase, readStatus, writePrBase, type PrBaseStore } from '../git/model';
import { fieldsOf, Observable, textOr } from '../views/observable';
import { present } from '../views/parts';
import { button, card, emptyState, inlineError, progress, section, statusLine, textInput, toolbar } from '../kit';
import { GitBranch, Globe, RefreshCw } from '../kit/icons';
import { CHOOSE_PROJECT } from '../views/failover';

export const GH_PAGE = 'https://cli.github.com/';

export const NO_REMOTE = 'This project has no git remote to reach GitHub through. Add its GitHub repository as a remote, then check again.';

export interface GithubConnection {
  remote: string;
  name: string;
  account: string;
  permission: string;
  defaultBranch: string;
}

export interface GithubDeps {
  machine: Machine;
  call: Call;
  store: PrBaseStore;
  projectFolder: () => string | null;
}

export class GithubSettings extends Observable {
  connection: GithubConnection | null = null;
  // What is not set up yet (no project, no remote): a state, not a failure.
  notSetUp: string | null = null;
  error: string | null = null;
  // Whether gh itself failed (missing, signed out), not the project.
  ghFailed = false;
  checking = false;
  saved = false;

  constructor(private readonly deps: GithubDeps) {
    super();
  }

  get prBase(): string {
    return readPrBase(this.deps.store);
  }

  // An empty base is removed, so new drafts take the repository's.
  setPrBase(base: string): void {
    writePrBase(this.deps.store, base);
    this.saved = true;
    this.changed();
  }

  // The project's GitHub remote and the account gh is signed in with.
  async refresh(): Promise<void> {
    const projectRoot = this.deps.projectFolder();
    this.checking = true;
    this.saved = false;
    this.ghFailed = false;
    this.changed();
    let connection: GithubConnection | null = null;
    let notSetUp: string | null = null;
    let error: string | null = null;
    try {
      const remote = projectRoot === null ? null : await this.remoteOf(projectRoot);
      if (projectRoot === null || remote === null) notSetUp = projectRoot === null ? CHOOSE_PROJECT : NO_REMOTE;
      else connection = await this.connectionOf(remote, projectRoot);
    } catch (failure) {
      error = errorText(failure);
    }
    Object.assign(this, { connection, notSetUp, error, checking: false });
    this.changed();
  }

  // The remote pull requests go to; null for a repository without one.
  private async remoteOf(projectRoot: string): Promise<string | null> {
    const status = readStatus(await this.deps.machine.request('git.status', {}, { projectRoot }));
    const remote = defaultRemote(status);
    if (remote === null && !status.available) throw new Error(status.message ?? 'Source control is unavailable for this folder.');
    return remote;
  }

  // A failure here is gh's own (missing, signed out), not the project's.
  private async connectionOf(remote: string, projectRoot: string): Promise<GithubConnection> {
    try {
      const fields = fieldsOf(await this.deps.machine.request('github.connection', { remote }, { projectRoot })) ?? {};
      return {
        remote,
        name: textOr(fields.name, ''),
        account: textOr(fields.account, ''),
        permission: textOr(fields.permission, ''),
        defaultBranch: textOr(fields.defaultBranch, ''),
      };
    } catch (failure) {
      this.ghFailed = true;
      throw failure;
    }
  }

  async openGhPage(): Promise<void> {
    try {
      await this.deps.call('open_external_url', { url: GH_PAGE });
    } catch (error) {
      this.error = errorText(error);
      this.changed();
    }
  }
}

type Row = (label: string, hint: string | null, control: Node) => HTMLElement;

export function githubPage(model: GithubSettings, row: Row): Node[] {
  const connection = model.connection;
  const base = textInput('Pull request base branch', { placeholder: connection?.defaultBranch || 'main', value: model.prBase, onChange: (value) => model.setPrBase(value) });
  return present(
    section(
      {
        title: 'GitHub CLI',
        description: 'Pull requests and GitHub automations go through GitHub CLI (gh) and its sign-in.',
        actions: [button(model.checking ? 'Checking…' : 'Check again', () => void model.refresh(), { variant: 'ghost', icon: RefreshCw, busy: model.checking })],
      },
      model.checking && progress('Checking GitHub CLI and the project’s remote…'),
      connection !== null &&
        h(
          'p',
          { class: 'status-line status-success', role: 'status', 'data-github': 'connection' },
          `Signed in as ${connection.account || 'an unknown account'} for ${connection.name} (${connection.remote})` +
            (connection.permission ? `, with ${connection.permission.toLowerCase()} access.` : '.'),
        ),
      model.notSetUp !== null && emptyState({ icon: GitBranch, text: model.notSetUp }),
      inlineError(model.error),
      model.ghFailed &&
        card(
          { class: 'card-accent' },
          h('p', {}, 'Pull requests go through GitHub CLI (gh). Install it, then run gh auth login in a terminal and check again.'),
          toolbar(button('Open the GitHub CLI page', () => void model.openGhPage(), { icon: Globe })),
        ),
    ),
    section(
      'Pull requests',
      row('Base branch', "New draft pull requests target it; empty takes the repository's default branch.", base),
      model.saved && statusLine('Saved.', { tone: 'success' }),
    ),
  );
}
