import { describe, expect, it } from 'vitest';
import { PR_BASE_KEY, SourceControl, defaultRemote, draftTitle, networkText, readStatus, type NetworkOperation } from './model';

function memoryStore() {
  const map = new Map<string, string>();
  return {
    map,
    getItem: (key: string) => map.get(key) ?? null,
    setItem: (key: string, value: string) => void map.set(key, value),
    removeItem: (key: string) => void map.delete(key),
  };
}

// Answers git.status with a revision that moves after every change, and
// the other methods from a table; a method mapped to an Error fails.
function fakeMachine(answers: Record<string, unknown> = {}) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  let revision = 1;
  let hold: Promise<void> | null = null;
  const machine = {
    calls,
    holdNext(promise: Promise<void>) {
      hold = promise;
    },
    async request(method: string, params: Record<string, unknown> = {}) {
      calls.push([method, params]);
      if (method === 'git.status') {
        return { available: true, branch: 'feature/new-thing_two', upstream: 'upstream/main', remotes: ['origin', 'upstream'], revision: `r${revision}`, changes: [] };
      }
      if (hold) {
        const waiting = hold;
        hold = null;
        await waiting;
      }
      revision++;
      const answer = answers[method];
      if (answer instanceof Error) throw answer;
      return answer ?? {};
    },
  };
  return machine;
}

describe('source control', () => {
  it('shows the status read last even when an older read answers after it, and stays busy until both end', async () => {
    const answers: Array<(revision: string) => void> = [];
    const machine = {
      request: (method: string) =>
        new Promise<unknown>((resolve) => {
          expect(method).toBe('git.status');
          answers.push((revision) => resolve({ available: true, branch: 'main', revision, changes: [] }));
        }),
    };
    const git = new SourceControl(machine, '/p', memoryStore());
    const first = git.refresh();
    const second = git.refresh();
    answers[1]('new');
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(git.busy).toBe(true);
    answers[0]('old');
    await Promise.all([first, second]);
    expect(git.status?.revision).toBe('new');
    expect(git.busy).toBe(false);
  });

  it('commits and syncs against the revision last shown, then reads the status again', async () => {
    const machine = fakeMachine({ 'git.commit': { commit: 'abc' }, 'git.network': { output: 'Everything up-to-date' } });
    const git = new SourceControl(machine, '/p', memoryStore());
    await git.refresh();
    expect(await git.commit('Fix it')).toBe(true);
    await git.sync('push', 'origin');
    expect(machine.calls).toEqual([
      ['git.status', {}],
      ['git.commit', { message: 'Fix it', expected_revision: 'r1' }],
      ['git.status', {}],
      ['git.network', { operation: 'push', remote: 'origin', expected_revision: 'r2' }],
      ['git.status', {}],
    ]);
    expect(git.network).toBe('Pushed to origin');
    expect(git.networkOutput).toBe('Everything up-to-date');
  });

  it('says what a network operation does while it runs', async () => {
    const machine = fakeMachine();
    const git = new SourceControl(machine, '/p', memoryStore());
    await git.refresh();
    let release = () => undefined as void;
    machine.holdNext(new Promise<void>((resolve) => (release = resolve)));
    const running = git.sync('fetch', 'upstream');
    expect(git.network).toBe('Fetching from upstream');
    release();
    await running;
    expect(git.network).toBe('Fetched from upstream');
  });

  it('shows a refused commit and still reads the status again', async () => {
    const refusal = 'The staged changes or HEAD changed since review. Refresh and review the commit again';
    const machine = fakeMachine({ 'git.commit': new Error(refusal) });
    const git = new SourceControl(machine, '/p', memoryStore());
    await git.refresh();
    expect(await git.commit('Fix it')).toBe(false);
    expect(git.error).toBe(refusal);
    expect(machine.calls.at(-1)).toEqual(['git.status', {}]);
  });

  it.each<[NetworkOperation, string, string]>([
    ['fetch', 'Fetching from origin', 'Fetched from origin'],
    ['pull', 'Pulling from origin', 'Pulled from origin'],
    ['push', 'Pushing to origin', 'Pushed to origin'],
  ])('%s says "%s", then "%s"', (operation, running, done) => {
    expect(networkText(operation, 'origin', false)).toBe(running);
    expect(networkText(operation, 'origin', true)).toBe(done);
  });
});

describe('drafts', () => {
  it.each([
    ['feature/new-thing_two', 'feature new thing two'],
    ['fix--double__runs//here', 'fix double runs here'],
    ['main', 'main'],
    ['a-_/b', 'a b'],
  ])('the title of a draft from %s is "%s"', (branch, title) => {
    expect(draftTitle(branch)).toBe(title);
  });

  it('needs a title and a base, trims them and remembers the base', async () => {
    const store = memoryStore();
    const machine = fakeMachine({ 'github.create_draft': { url: 'https://github.com/o/r/pull/7' } });
    const git = new SourceControl(machine, '/p', store);
    await git.refresh();
    await expect(git.createDraft('origin', { title: '  ', body: '', base: 'main' })).rejects.toThrow('Enter a title');
    await expect(git.createDraft('origin', { title: 'T', body: '', base: ' ' })).rejects.toThrow('Enter a base branch');
    expect(await git.createDraft('origin', { title: ' New thing ', body: 'Why', base: ' develop ' })).toBe('https://github.com/o/r/pull/7');
    expect(machine.calls.at(-1)).toEqual([
      'github.create_draft',
      { remote: 'origin', title: 'New thing', body: 'Why', base: 'develop', expected_revision: 'r1' },
    ]);
    expect(store.map.get(PR_BASE_KEY)).toBe('develop');
    git.prBase = '   ';
    expect(store.map.has(PR_BASE_KEY)).toBe(false);
  });
});

describe('reading the status', () => {
  it('defaults what is missing and picks the remote to sync with', () => {
    const status = readStatus({ available: false, message: 'not a git repository', canInitialize: true });
    expect(status).toMatchObject({ available: false, canInitialize: true, branch: '', changes: [], remotes: [], revision: '' });
    expect(defaultRemote(status)).toBeNull();
    expect(defaultRemote({ ...status, remotes: ['backup', 'origin'] })).toBe('origin');
    expect(defaultRemote({ ...status, remotes: ['backup', 'origin'], upstream: 'backup/main' })).toBe('backup');
    expect(defaultRemote({ ...status, remotes: ['backup'] })).toBe('backup');
  });
});
