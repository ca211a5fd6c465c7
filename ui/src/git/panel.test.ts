// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { GitPanel } from './panel';

const STATUS = {
  root: '/p',
  available: true,
  message: null,
  canInitialize: false,
  branch: 'fix/login_page',
  head: 'abc',
  upstream: 'origin/fix/login_page',
  ahead: 1,
  behind: 0,
  changes: [
    { path: 'staged.ts', originalPath: null, index: 'M', worktree: '.', conflict: false, actionable: true },
    { path: 'new.ts', originalPath: null, index: '?', worktree: '?', conflict: false, actionable: true },
  ],
  branches: ['main', 'fix/login_page'],
  remotes: ['origin'],
  remoteUrls: {},
  revision: '0123456789abcdef',
};

const DIFF = [
  'diff --git a/new.ts b/new.ts',
  '--- a/new.ts',
  '+++ b/new.ts',
  '@@ -1,3 +1,3 @@',
  ' const kept = 1;',
  '-const old = 2;',
  '+const added = 3;',
  '--- a line that was a comment marker',
  '\\ No newline at end of file',
  '',
].join('\n');

function setUp(status: Record<string, unknown> = STATUS) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const machine = {
    async request(method: string, params: Record<string, unknown> = {}) {
      calls.push([method, params]);
      if (method === 'git.status') return status;
      if (method === 'git.diff') return { path: params.path, side: params.side, text: DIFF };
      if (method === 'github.connection') return { name: 'o/r', defaultBranch: 'main', account: 'me' };
      if (method === 'github.create_draft') return { url: 'https://github.com/o/r/pull/9' };
      return {};
    },
  };
  const store = new Map<string, string>();
  const notices: string[] = [];
  const panel = new GitPanel({
    machine,
    projectFolder: () => '/p',
    notify: (text) => notices.push(text),
    store: { getItem: (key) => store.get(key) ?? null, setItem: (key, value) => void store.set(key, value), removeItem: (key) => void store.delete(key) },
  });
  document.body.replaceChildren(panel.element);
  const button = (title: string) =>
    [...panel.element.querySelectorAll('button')].find((candidate) => candidate.textContent === title) as HTMLButtonElement;
  return { panel, calls, button, notices, store };
}

const settled = async () => {
  for (let round = 0; round < 5; round++) await new Promise((resolve) => setTimeout(resolve, 0));
};

describe('source control panel', () => {
  it('lists staged and unstaged changes, shows a diff and stages a file', async () => {
    const { panel, calls, button } = setUp();
    panel.shown();
    await settled();
    const headings = [...panel.element.querySelectorAll('.git-changes h4')].map((heading) => heading.textContent);
    expect(headings).toEqual(['Staged (1)', 'Not staged (1)']);
    button('new.ts').click();
    await settled();
    // Each line of the diff is marked with what it is, so that added and
    // removed lines show in their colours; the text stays as it was.
    const lines = [...panel.element.querySelectorAll('.git-diff .diff-line')].map((line) => [line.className.replace('diff-line diff-', ''), line.textContent]);
    expect(lines).toEqual([
      ['meta', 'diff --git a/new.ts b/new.ts'],
      ['meta', '--- a/new.ts'],
      ['meta', '+++ b/new.ts'],
      ['hunk', '@@ -1,3 +1,3 @@'],
      ['context', ' const kept = 1;'],
      ['removed', '-const old = 2;'],
      ['added', '+const added = 3;'],
      ['removed', '--- a line that was a comment marker'],
      ['meta', '\\ No newline at end of file'],
    ]);
    button('Stage').click();
    await settled();
    expect(calls.filter(([method]) => method !== 'git.status')).toEqual([
      ['git.diff', { path: 'new.ts', side: 'working' }],
      ['git.stage', { path: 'new.ts', staged: true }],
    ]);
  });

  it('commits the message against the shown revision', async () => {
    const { panel, calls, button } = setUp();
    panel.shown();
    await settled();
    const message = panel.element.querySelector('textarea') as HTMLTextAreaElement;
    message.value = 'Fix the login page';
    message.dispatchEvent(new Event('input'));
    button('Commit staged changes').click();
    await settled();
    expect(calls).toContainEqual(['git.commit', { message: 'Fix the login page', expected_revision: '0123456789abcdef' }]);
    expect((panel.element.querySelector('textarea') as HTMLTextAreaElement).value).toBe('');
  });

  it('drafts a pull request titled after the branch against the default branch', async () => {
    const { panel, calls, button, notices, store } = setUp();
    panel.shown();
    await settled();
    button('New draft pull request…').click();
    await settled();
    const title = panel.element.querySelector('input[aria-label="Title"]') as HTMLInputElement;
    const base = panel.element.querySelector('input[aria-label="Base branch"]') as HTMLInputElement;
    expect(title.value).toBe('fix login page');
    expect(base.value).toBe('main');
    button('Create draft').click();
    await settled();
    expect(calls).toContainEqual([
      'github.create_draft',
      { remote: 'origin', title: 'fix login page', body: '', base: 'main', expected_revision: '0123456789abcdef' },
    ]);
    expect(notices).toEqual(['Draft pull request created: https://github.com/o/r/pull/9']);
    expect(store.get('corvandel.simple.git.prBase')).toBe('main');
  });

  it('says why a repository without a remote shows no pull requests', async () => {
    const { panel } = setUp({ ...STATUS, remotes: [], upstream: null });
    panel.shown();
    await settled();
    const section = [...panel.element.querySelectorAll('.git-section')].find((part) => part.querySelector('h3')?.textContent === 'Pull requests')!;
    expect(section.querySelector('p')?.textContent).toBe('Pull requests live on a remote: add one to this repository, then refresh.');
  });

  it('offers to initialise a folder that is no repository', async () => {
    const { panel, calls, button } = setUp({ available: false, message: 'fatal: not a git repository', canInitialize: true });
    panel.shown();
    await settled();
    expect(panel.element.textContent).toContain('fatal: not a git repository');
    button('Initialise a repository').click();
    await settled();
    expect(calls.map(([method]) => method)).toEqual(['git.status', 'git.initialize', 'git.status']);
  });
});
