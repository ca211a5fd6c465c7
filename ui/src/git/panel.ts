// The source control panel: changes with their diffs, staging, the commit,
// branches, fetch, pull and push, initialising a repository, and the open
// pull requests with a form for a new draft.
import { errorText } from '../bridge';
import { h } from '../dom';
import { diffBlock, inlineError } from '../kit';
import type { Machine } from '../files/machine';
import type { KeyValueStore } from '../prefs';
import {
  SourceControl,
  defaultRemote,
  draftTitle,
  isStaged,
  isUnstaged,
  type DiffSide,
  type GitChange,
  type NetworkOperation,
  type PullRequest,
} from './model';

export interface GitDeps {
  machine: Machine;
  projectFolder: () => string | null;
  notify: (text: string) => void;
  store: KeyValueStore & { removeItem(key: string): void };
}

export class GitPanel {
  readonly element = h('section', { class: 'git-panel', 'aria-label': 'Source control' });
  private model: SourceControl | null = null;
  private release: (() => void) | null = null;
  private message = '';
  private remote: string | null = null;
  private diff: { path: string; side: DiffSide; text: string; error: string | null } | null = null;
  private pulls: PullRequest[] | null = null;
  private pullDetail: string | null = null;
  private draft: { title: string; body: string; base: string } | null = null;
  private githubError: string | null = null;

  constructor(private readonly deps: GitDeps) {}

  shown(): void {
    const project = this.deps.projectFolder();
    if (project === null) {
      this.release?.();
      this.model = null;
      this.element.replaceChildren(h('p', { class: 'hint' }, 'Choose a project first'));
      return;
    }
    if (this.model?.projectRoot !== project) {
      this.release?.();
      this.model = new SourceControl(this.deps.machine, project, this.deps.store);
      this.release = this.model.onChange(() => this.render());
      this.pulls = null;
      this.diff = null;
      this.draft = null;
    }
    void this.model.refresh();
  }

  private render(): void {
    const model = this.model;
    if (!model) return;
    const status = model.status;
    const parts: Array<HTMLElement | null> = [
      h(
        'div',
        { class: 'panel-bar git-bar' },
        h('button', { type: 'button', class: 'btn btn-ghost', disabled: model.busy, onclick: () => void model.refresh() }, 'Refresh'),
        model.busy ? h('span', { class: 'hint' }, model.network ?? 'Working…') : null,
      ),
      model.error !== null ? h('p', { class: 'inline-error', role: 'alert' }, model.error) : null,
    ];
    if (status && !status.available) {
      parts.push(h('p', { class: 'hint' }, status.message ?? 'Source control is unavailable for this folder.'));
      if (status.canInitialize) {
        parts.push(h('button', { type: 'button', class: 'btn btn-primary', disabled: model.busy, onclick: () => void model.initialize() }, 'Initialise a repository'));
      }
    } else if (status) {
      this.remote = this.remote !== null && status.remotes.includes(this.remote) ? this.remote : defaultRemote(status);
      parts.push(this.branchSection(model), this.changesSection(model), this.commitSection(model), this.syncSection(model), this.pullSection(model));
    }
    this.element.replaceChildren(...parts.filter((part): part is HTMLElement => part !== null));
  }

  private branchSection(model: SourceControl): HTMLElement {
    const status = model.status!;
    const select = h('select', { class: 'input select', 'aria-label': 'Branch', disabled: model.busy });
    for (const branch of status.branches) select.append(h('option', { value: branch, selected: branch === status.branch }, branch));
    if (!status.branches.includes(status.branch)) select.prepend(h('option', { value: status.branch, selected: true, disabled: true }, status.branch));
    select.addEventListener('change', () => void model.switchBranch(select.value, false));
    const track = status.upstream === null ? '' : ` ↑${status.ahead} ↓${status.behind} ${status.upstream}`;
    return h(
      'div',
      { class: 'git-section' },
      h('h3', {}, 'Branch'),
      h('div', { class: 'git-row' }, select, h('span', { class: 'hint' }, track)),
      h(
        'button',
        {
          type: 'button',
          class: 'btn btn-ghost',
          disabled: model.busy,
          onclick: () => {
            const name = window.prompt('Name of the new branch')?.trim();
            if (name) void model.switchBranch(name, true);
          },
        },
        'New branch…',
      ),
    );
  }

  private changesSection(model: SourceControl): HTMLElement {
    const changes = model.status!.changes;
    const staged = changes.filter(isStaged);
    const unstaged = changes.filter(isUnstaged);
    const list = (title: string, items: GitChange[], side: DiffSide) =>
      h(
        'div',
        { class: 'git-changes' },
        h('h4', {}, `${title} (${items.length})`),
        ...items.map((change) => this.changeRow(model, change, side)),
      );
    return h(
      'div',
      { class: 'git-section' },
      h('h3', {}, 'Changes'),
      changes.length === 0 ? h('p', { class: 'hint' }, 'No changes.') : null,
      staged.length > 0 ? list('Staged', staged, 'staged') : null,
      unstaged.length > 0 ? list('Not staged', unstaged, 'working') : null,
      this.diff
        ? h(
            'div',
            { class: 'git-diff' },
            h('h4', {}, `${this.diff.path} (${this.diff.side})`),
            this.diff.error !== null ? inlineError(this.diff.error) : diffBlock(this.diff.text),
          )
        : null,
    );
  }

  // A changed file's diff, of its working side unless only its staged
  // side differs; resolves once it is shown.
  async showDiff(path: string): Promise<void> {
    const model = this.model;
    if (!model) return;
    await model.refresh();
    const change = model.status?.changes.find((known) => known.path === path);
    await this.openDiff(model, path, change !== undefined && !isUnstaged(change) && isStaged(change) ? 'staged' : 'working');
  }

  private async openDiff(model: SourceControl, path: string, side: DiffSide): Promise<void> {
    try {
      this.diff = { path, side, text: await model.diff(path, side), error: null };
    } catch (error) {
      this.diff = { path, side, text: '', error: errorText(error) };
    }
    this.render();
  }

  private changeRow(model: SourceControl, change: GitChange, side: DiffSide): HTMLElement {
    const code = side === 'staged' ? change.index : change.worktree;
    const label = change.originalPath === null ? change.path : `${change.originalPath} → ${change.path}`;
    const showDiff = () => this.openDiff(model, change.path, side);
    return h(
      'div',
      { class: 'git-change' },
      h('span', { class: 'git-code', title: change.conflict ? 'Conflict' : '' }, change.conflict ? '!' : code),
      h('button', { type: 'button', class: 'btn btn-ghost git-path', disabled: !change.actionable, onclick: () => void showDiff() }, label),
      h(
        'button',
        { type: 'button', class: 'btn btn-ghost', disabled: !change.actionable || model.busy, onclick: () => void model.stage(change.path, side === 'working') },
        side === 'working' ? 'Stage' : 'Unstage',
      ),
    );
  }

  private commitSection(model: SourceControl): HTMLElement {
    const text = h('textarea', { class: 'input textarea', rows: 3, placeholder: 'Commit message', 'aria-label': 'Commit message' });
    text.value = this.message;
    text.addEventListener('input', () => (this.message = text.value));
    const commit = async () => {
      if (await model.commit(this.message)) {
        this.message = '';
        this.render();
      }
    };
    return h(
      'div',
      { class: 'git-section' },
      h('h3', {}, 'Commit'),
      text,
      h('button', { type: 'button', class: 'btn btn-primary', disabled: model.busy, onclick: () => void commit() }, 'Commit staged changes'),
    );
  }

  private syncSection(model: SourceControl): HTMLElement {
    const remotes = model.status!.remotes;
    if (remotes.length === 0 || this.remote === null) {
      return h('div', { class: 'git-section' }, h('h3', {}, 'Sync'), h('p', { class: 'hint' }, 'No remote is configured.'));
    }
    const select = h('select', { class: 'input select', 'aria-label': 'Remote' });
    for (const remote of remotes) select.append(h('option', { value: remote, selected: remote === this.remote }, remote));
    select.addEventListener('change', () => {
      this.remote = select.value;
      this.pulls = null;
      this.render();
    });
    const sync = (operation: NetworkOperation, title: string) =>
      h('button', { type: 'button', class: 'btn btn-secondary', disabled: model.busy, onclick: () => void model.sync(operation, this.remote!) }, title);
    return h(
      'div',
      { class: 'git-section' },
      h('h3', {}, 'Sync'),
      h('div', { class: 'git-row' }, select, sync('fetch', 'Fetch'), sync('pull', 'Pull'), sync('push', 'Push')),
      model.network !== null && !model.busy ? h('p', { class: 'hint' }, model.network) : null,
      model.networkOutput ? h('pre', { class: 'git-output' }, model.networkOutput) : null,
    );
  }

  private pullSection(model: SourceControl): HTMLElement {
    const remote = this.remote;
    const section = h('div', { class: 'git-section' }, h('h3', {}, 'Pull requests'));
    if (remote === null) {
      section.append(h('p', { class: 'hint' }, 'Pull requests live on a remote: add one to this repository, then refresh.'));
      return section;
    }
    const guard = async (work: () => Promise<void>) => {
      this.githubError = null;
      try {
        await work();
      } catch (error) {
        this.githubError = errorText(error);
      }
      this.render();
    };
    const load = () =>
      guard(async () => {
        this.pulls = await model.pullRequests(remote);
      });
    section.append(
      h('div', { class: 'git-row' }, h('button', { type: 'button', class: 'btn btn-ghost', onclick: () => void load() }, this.pulls === null ? 'Show open pull requests' : 'Refresh')),
    );
    if (this.githubError !== null) section.append(h('p', { class: 'inline-error', role: 'alert' }, this.githubError));
    for (const pull of this.pulls ?? []) {
      const details = () =>
        guard(async () => {
          this.pullDetail = JSON.stringify(await model.pullRequest(remote, pull.number), null, 2);
        });
      section.append(
        h(
          'div',
          { class: 'git-pull' },
          h('button', { type: 'button', class: 'btn btn-ghost', onclick: () => void details() }, `#${pull.number} ${pull.title}${pull.isDraft ? ' (draft)' : ''}`),
          h('span', { class: 'hint' }, `${pull.headRefName} → ${pull.baseRefName}${pull.author ? ` · ${pull.author}` : ''}`),
          pull.url ? h('button', { type: 'button', class: 'btn btn-ghost', onclick: () => void guard(() => model.openUrl(pull.url)) }, 'Open') : null,
        ),
      );
    }
    if (this.pulls !== null && this.pulls.length === 0) section.append(h('p', { class: 'hint' }, 'No open pull requests.'));
    if (this.pullDetail !== null) section.append(h('pre', { class: 'git-output' }, this.pullDetail));
    section.append(this.draftForm(model, remote, guard));
    return section;
  }

  private draftForm(model: SourceControl, remote: string, guard: (work: () => Promise<void>) => Promise<void>): HTMLElement {
    if (this.draft === null) {
      const start = () =>
        guard(async () => {
          let base = model.prBase;
          if (base === '') {
            const connection = await model.connection(remote);
            base = typeof connection.defaultBranch === 'string' ? connection.defaultBranch : '';
          }
          this.draft = { title: draftTitle(model.status?.branch ?? ''), body: '', base };
        });
      return h('button', { type: 'button', class: 'btn btn-secondary', onclick: () => void start() }, 'New draft pull request…');
    }
    const draft = this.draft;
    const title = h('input', { type: 'text', class: 'input', 'aria-label': 'Title', value: draft.title });
    const base = h('input', { type: 'text', class: 'input', 'aria-label': 'Base branch', value: draft.base });
    const body = h('textarea', { class: 'input textarea', rows: 4, 'aria-label': 'Description' });
    body.value = draft.body;
    title.addEventListener('input', () => (draft.title = title.value));
    base.addEventListener('input', () => (draft.base = base.value));
    body.addEventListener('input', () => (draft.body = body.value));
    const create = () =>
      guard(async () => {
        const url = await model.createDraft(remote, draft);
        this.draft = null;
        this.pulls = null;
        this.deps.notify(`Draft pull request created: ${url}`);
      });
    return h(
      'div',
      { class: 'git-draft' },
      h('label', { class: 'field' }, h('span', {}, 'Title'), title),
      h('label', { class: 'field' }, h('span', {}, 'Base branch'), base),
      h('label', { class: 'field' }, h('span', {}, 'Description'), body),
      h(
        'div',
        { class: 'git-row' },
        h('button', { type: 'button', class: 'btn btn-primary', onclick: () => void create() }, 'Create draft'),
        h('button', { type: 'button', class: 'btn btn-ghost', onclick: () => ((this.draft = null), this.render()) }, 'Cancel'),
      ),
    );
  }
}
