// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { UNREADABLE_ANSWER } from '../contract/call';
import { KNOWN_AGENTS } from '../testing/agents';
import { bridge, type Answers } from '../testing/fake_call';
import { timers } from '../testing/timers';
import { Automations, FOLLOW_MS } from './automations';
import { configOf, draftOf, localInput, runStatusText, type AutomationConfig, type AutomationRun, type Draft } from './records';
import { automationsPage } from './view';

const NOW = Date.UTC(2026, 0, 5, 9, 30);

const config: AutomationConfig = {
  name: 'Nightly lint',
  execution: { kind: 'command', program: '/usr/bin/make', args: ['lint', '', '--quiet'] },
  request: 'keep it tidy',
  intervalMinutes: 60,
  firstRunAt: NOW,
  timeoutMinutes: 30,
  enabled: true,
  trigger: { kind: 'interval' },
  fork: { policy: 'new_worktree', cleanup: 'always_keep' },
  postTo: [],
};

const automation = { id: 'a1', workspace: '/work/p', version: 3, config, nextRunAt: NOW + 60_000, deleted: false };

function run(fields: Partial<AutomationRun> = {}) {
  return {
    id: 'r1',
    automation,
    revision: null,
    trigger: 'manual',
    scheduledAt: NOW,
    missedCount: 0,
    status: 'queued',
    startedAt: null,
    finishedAt: null,
    exitCode: null,
    error: null,
    stdout: '',
    stderr: '',
    worktree: null,
    branch: null,
    baseHead: null,
    changes: '',
    changesTruncated: false,
    read: false,
    cancelRequested: false,
    triggerEvent: null,
    ...fields,
  };
}

const running = { running: true, message: 'Automation runner is running', owner: 'owner-1' };

function snapshot(runs: unknown[] = [run(), run({ id: 'r0', status: 'exited', read: true })]) {
  return { automations: [automation], runs, scheduler: running, watches: [], github_not_before: 0 };
}

const base: Answers = {
  automation_snapshot: () => snapshot(),
  list_tasks: () => [],
};

function view(answers: Answers) {
  const { call, calls } = bridge({ ...base, ...answers });
  return { model: new Automations({ call, now: () => NOW }), calls };
}

describe('automations view', () => {
  it('reads the snapshot with its unread runs, and shows an unreadable one as an error', async () => {
    const { model } = view({});
    await model.refresh();
    expect(model.snapshot?.automations[0].id).toBe('a1');
    expect(model.snapshot?.scheduler).toEqual(running);
    expect(model.unread()).toBe(1);
    expect(model.runsOf(automation).map((entry) => entry.id)).toEqual(['r1', 'r0']);

    const broken = view({ automation_snapshot: () => ({ ...snapshot(), runs: [{ id: 'r1' }] }) });
    await broken.model.refresh();
    expect(broken.model.error).toBe(UNREADABLE_ANSWER);
    expect(broken.model.snapshot).toBeNull();
  });

  it('saves exactly the reviewed request with its token, and never a draft changed after the review', async () => {
    const review = { token: '0123456789abcdef', description: 'Project: /work/p\n\nExecutable: /usr/bin/make' };
    const { model, calls } = view({
      review_automation: () => review,
      save_automation: () => ({ ...automation, version: 4 }),
    });
    await model.refresh();
    model.edit(automation);
    await model.review();
    expect(model.editor?.reviewed?.review).toEqual(review);
    model.change({ request: 'something else' });
    expect(model.editor?.reviewed).toBeNull();
    expect(await model.save()).toBeNull();

    await model.review();
    const saved = await model.save();
    expect(saved?.version).toBe(4);
    expect(model.editor).toBeNull();
    const reviewed = calls.filter(([cmd]) => cmd === 'review_automation').at(-1)?.[1];
    const save = calls.find(([cmd]) => cmd === 'save_automation')?.[1];
    expect(save).toEqual({ request: reviewed?.request, reviewToken: review.token });
    expect(reviewed?.request).toEqual({ id: 'a1', expectedVersion: 3, config: { ...config, request: 'something else' } });
    expect(calls.filter(([cmd]) => cmd === 'automation_snapshot')).toHaveLength(2);
  });

  it('keeps the draft and shows the reason when the program refuses a review or a save', async () => {
    const { model } = view({
      review_automation: () => Promise.reject('Time limits must be 1–120 minutes'),
    });
    model.newAutomation();
    model.change({ name: 'x', program: '/bin/true', timeoutMinutes: '121' });
    await model.review();
    expect(model.editor?.error).toBe('Time limits must be 1–120 minutes');
    expect(model.editor?.reviewed).toBeNull();
    expect(model.editor?.draft.timeoutMinutes).toBe('121');

    const stale = view({
      review_automation: () => ({ token: 'abc', description: 'd' }),
      save_automation: () => Promise.reject('Automation changed in another window. Reload before saving'),
    });
    stale.model.edit(automation);
    await stale.model.review();
    expect(await stale.model.save()).toBeNull();
    expect(stale.model.editor?.error).toBe('Automation changed in another window. Reload before saving');
  });

  it('starts a run only with the run review of that automation version', async () => {
    const queued = run({ id: 'r2' });
    const { model, calls } = view({
      review_automation_run: () => ({ token: 'feedfacecafebeef', description: 'Project: /work/p' }),
      run_automation: () => queued,
    });
    await model.refresh();
    expect(await model.startRun()).toBeNull();
    await model.reviewRun(automation);
    expect(model.runReview?.review.description).toBe('Project: /work/p');
    const started = await model.startRun();
    expect(started?.id).toBe('r2');
    expect(model.runReview).toBeNull();
    expect(calls.filter(([cmd]) => cmd.includes('automation_run') || cmd === 'run_automation')).toEqual([
      ['review_automation_run', { id: 'a1', version: 3 }],
      ['run_automation', { id: 'a1', version: 3, reviewToken: 'feedfacecafebeef' }],
    ]);
  });

  it('shows why a run did not start, such as a stopped scheduler, and keeps its review', async () => {
    const stopped = 'Background scheduler stopped or unavailable. Start it to resume enabled schedules;';
    const { model } = view({
      review_automation_run: () => ({ token: 't', description: 'd' }),
      run_automation: () => Promise.reject(stopped),
    });
    await model.reviewRun(automation);
    expect(await model.startRun()).toBeNull();
    expect(model.error).toBe(stopped);
    expect(model.runReview).not.toBeNull();
  });

  it('opens a run in full and marks it read', async () => {
    const full = run({ status: 'exited', stdout: 'lint ok\n', changes: ' 1 file changed' });
    const { model, calls } = view({
      automation_run_detail: () => full,
      read_automation_run: () => null,
    });
    await model.refresh();
    await model.openRun('r1');
    expect(model.detail?.stdout).toBe('lint ok\n');
    expect(model.unread()).toBe(0);
    expect(calls.slice(-2)).toEqual([
      ['automation_run_detail', { id: 'r1' }],
      ['read_automation_run', { id: 'r1' }],
    ]);
  });

  it('follows its runs while one waits or runs and the page shows it, and stops after', async () => {
    let stored = run({ status: 'queued' });
    let shown = true;
    const clock = timers();
    const { call, calls } = bridge({
      ...base,
      automation_snapshot: () => snapshot([stored]),
      automation_run_detail: () => stored,
      read_automation_run: () => null,
    });
    const model = new Automations({ call, now: () => NOW, shown: () => shown, schedule: clock.schedule });
    const status = () => model.snapshot?.runs[0].status;
    await model.refresh();
    await model.openRun('r1');
    expect(clock.pending.map((entry) => entry.ms)).toEqual([FOLLOW_MS]);

    stored = run({ status: 'running', startedAt: NOW });
    await clock.fire();
    expect([status(), model.detail?.status, model.busy]).toEqual(['running', 'running', false]);
    stored = run({ status: 'exited', startedAt: NOW, finishedAt: NOW + 200 });
    await clock.fire();
    expect([status(), model.detail?.status]).toEqual(['exited', 'exited']);
    expect(clock.pending).toHaveLength(0);

    // A page closed while its run waits reads nothing more.
    stored = run({ id: 'r2', status: 'queued' });
    await model.refresh();
    shown = false;
    const read = calls.length;
    await clock.fire();
    expect(calls.length).toBe(read);
    expect(clock.pending).toHaveLength(0);
  });

  it('cancels a run and shows the open record again', async () => {
    const { model, calls } = view({
      automation_run_detail: () => run({ status: 'running', cancelRequested: true }),
      read_automation_run: () => null,
      cancel_automation_run: () => null,
    });
    await model.openRun('r1');
    await model.cancelRun('r1');
    expect(model.detail?.cancelRequested).toBe(true);
    expect(runStatusText(model.detail!)).toBe('Cancelling');
    expect(calls.map(([cmd]) => cmd)).toContain('cancel_automation_run');
    expect(calls.at(-1)?.[0]).toBe('list_tasks');
  });

  it('pauses and deletes with the version shown, then reads the project again', async () => {
    const { model, calls } = view({
      pause_automation: () => ({ ...automation, version: 4, config: { ...config, enabled: false } }),
      delete_automation: () => null,
    });
    await model.pause(automation);
    await model.remove(automation);
    expect(calls.filter(([cmd]) => cmd.endsWith('_automation'))).toEqual([
      ['pause_automation', { id: 'a1', version: 3 }],
      ['delete_automation', { id: 'a1', version: 3 }],
    ]);
  });

  it('stops only the scheduler whose owner it showed, and starts one', async () => {
    const stopped = { running: false, message: 'Background scheduler stopped or unavailable.', owner: '' };
    const { model, calls } = view({
      automation_scheduler_stop: () => stopped,
      automation_scheduler_start: () => running,
    });
    await model.refresh();
    await model.stopScheduler();
    expect(model.snapshot?.scheduler).toEqual(stopped);
    await model.startScheduler();
    expect(model.snapshot?.scheduler).toEqual(running);
    expect(calls.filter(([cmd]) => cmd.startsWith('automation_scheduler'))).toEqual([
      ['automation_scheduler_stop', { owner: 'owner-1' }],
      ['automation_scheduler_start', {}],
    ]);
  });

  it('fills the watch repository from the named remote', async () => {
    const { model, calls } = view({ automation_github_target: () => 'octo/widgets' });
    model.newAutomation();
    model.change({ trigger: 'github', remote: 'upstream' });
    await model.fillRepository();
    expect(model.editor?.draft.repository).toBe('octo/widgets');
    expect(calls.at(-1)).toEqual(['automation_github_target', { remote: 'upstream' }]);
    const request = model.editor!.request();
    expect(request.config.trigger).toEqual({
      kind: 'github',
      watch: { remote: 'upstream', repository: 'octo/widgets', resource: 'issue', activity: 'opened', labels: [] },
    });
  });
});

describe('automations page', () => {
  const github: AutomationConfig = {
    ...config,
    name: 'Triage',
    trigger: { kind: 'github', watch: { remote: 'origin', repository: 'octo/widgets', resource: 'issue', activity: 'opened', labels: [] } },
  };
  const watched = { ...automation, id: 'w1', config: github };
  const fresh = { ...watched, id: 'w2', config: { ...watched.config, name: 'Fresh' } };
  const watch = (fields: Record<string, unknown>) => ({ automationId: 'w1', activatedAt: NOW, lastCheckedAt: null, error: null, pending: 0, ...fields });

  async function page(watches: unknown[], notBefore: number) {
    const { model } = view({
      automation_snapshot: () => ({ ...snapshot([]), automations: [automation, watched, fresh], watches, github_not_before: notBefore }),
    });
    await model.refresh();
    const root = document.createElement('div');
    root.append(...automationsPage(model, KNOWN_AGENTS.agents));
    const rows = [...root.querySelectorAll('.automation-row')];
    return {
      model,
      watchLines: rows.map((row) => row.querySelector('.automation-watch')?.textContent ?? null),
      errors: rows.map((row) => row.querySelector('.automation-watch-error')?.textContent ?? null),
      hold: root.querySelector('.automation-github-hold')?.textContent ?? null,
    };
  }

  it('shows each watch with its last check, its error and its waiting events', async () => {
    const failed = 'GitHub returned 502. Will retry with backoff.';
    const shown = await page([watch({ lastCheckedAt: NOW + 60_000, error: failed, pending: 3 })], 0);
    const at = (millis: number) => new Date(millis).toLocaleString();
    expect(shown.watchLines).toEqual([null, `Watching since ${at(NOW)} · last checked ${at(NOW + 60_000)} · 3 events waiting`, null]);
    expect(shown.errors).toEqual([null, failed, null]);
    expect(shown.model.watchOf(fresh)).toBeNull();

    const quiet = await page([watch({ pending: 1 })], 0);
    expect(quiet.watchLines[1]).toBe(`Watching since ${at(NOW)} · not checked yet · 1 event waiting`);
    expect(quiet.errors[1]).toBeNull();
  });

  it("offers the saved tasks by their agent's name, an agent the window does not know by its id", async () => {
    const task = (revisionId: string, agent: string) => ({ taskId: revisionId, revisionId, version: 1, createdAt: 0, config: { name: 'Tidy', agent, instructions: '', files: [], skills: [] } });
    const { model } = view({ list_tasks: () => [task('r1', 'claude'), task('r2', 'grok')] });
    await model.refresh();
    model.newAutomation();
    model.change({ kind: 'agent' });
    const root = document.createElement('div');
    root.append(...automationsPage(model, KNOWN_AGENTS.agents));
    const options = [...root.querySelectorAll<HTMLOptionElement>('select[aria-label="Saved task"] option')].map((option) => [option.value, option.textContent]);
    expect(options).toEqual([
      ['', 'Choose a saved task'],
      ['r1', 'Tidy · version 1 · Claude Code'],
      ['r2', 'Tidy · version 1 · grok'],
    ]);
  });

  it.each<[string, number, boolean]>([
    ['while GitHub holds every watch back', NOW + 3_600_000, true],
    ['not once that time has passed', NOW, false],
    ['not when it never did', 0, false],
  ])('shows the global back-off time %s', async (_, notBefore, held) => {
    const shown = await page([], notBefore);
    expect(shown.hold).toBe(held ? `GitHub's rate limit was reached: no watch is checked before ${new Date(notBefore).toLocaleString()}.` : null);
    expect(shown.model.githubHeldUntil()).toBe(held ? notBefore : null);
  });
});

describe('automation drafts', () => {
  it('give back the definition they were made from', () => {
    const github: AutomationConfig = {
      ...config,
      execution: { kind: 'agent', revisionId: '6f1c1a6e-2b7c-4a53-9d2e-0f5d1f9a1c11' },
      trigger: { kind: 'github', watch: { remote: 'origin', repository: 'o/r', resource: 'pullRequest', activity: 'updated', labels: ['bug', 'p1'] } },
      fork: { policy: 'in_place', cleanup: 'always_delete' },
      postTo: ['ops', 'dev'],
      enabled: false,
    };
    for (const each of [config, github, { ...config, execution: { kind: 'command' as const, program: '/bin/true', args: [] } }]) {
      expect(configOf(draftOf(each, NOW))).toEqual(each);
    }
  });

  it.each<[string, Partial<Draft>, string]>([
    ['a fractional interval', { intervalMinutes: '1.5' }, 'The interval must be a whole number'],
    ['an empty time limit', { timeoutMinutes: ' ' }, 'The time limit must be a whole number'],
    ['no first run', { firstRunAt: '' }, 'Choose a first run date and time'],
  ])('refuse %s, which JSON cannot carry as typed', (_, change, message) => {
    expect(() => configOf({ ...draftOf(config, NOW), ...change })).toThrow(message);
  });

  it('take the first run as the local time shown', () => {
    expect(new Date(localInput(NOW)).getTime()).toBe(NOW);
  });
});
