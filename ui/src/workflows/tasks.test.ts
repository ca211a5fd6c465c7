import { describe, expect, it } from 'vitest';
import type { Invoke } from '../bridge';
import { TaskEditor, configOf, draftOf, listTaskRuns, runStatusText, type TaskConfig, type TaskRevision, type TaskRun } from './tasks';

const STALE = 'Task changed in another window. Your draft is kept; reload the latest revision or save a new task';

const config: TaskConfig = {
  name: '  Fix\tthe build ',
  agent: 'codex',
  instructions: '\n  Run make; fix what fails.  \n',
  files: ['Makefile', 'src/a b.c'],
  skills: [{ id: '/skills/x', name: 'x', path: '/skills/x' }],
};

function revision(version: number, change: Partial<TaskConfig> = {}): TaskRevision {
  return { taskId: 'task-1', revisionId: `rev-${version}`, version, createdAt: 1700000000000 + version, config: { ...config, ...change } };
}

// A bridge answering save_task and task_history from a small store that
// keeps the latest revision, as the program does.
function storeBridge(latest: TaskRevision) {
  const saves: Array<Record<string, unknown>> = [];
  const invoke: Invoke = async (cmd, args = {}) => {
    if (cmd === 'task_history') return [latest];
    if (cmd !== 'save_task') throw `unexpected ${cmd}`;
    saves.push(args);
    if (args.taskId === null) return { ...revision(1, args.config as TaskConfig), taskId: 'task-2', revisionId: 'rev-new' };
    if (args.expectedRevision !== latest.revisionId) throw STALE;
    latest = revision(latest.version + 1, args.config as TaskConfig);
    return latest;
  };
  return { invoke, saves, changeElsewhere: (next: TaskRevision) => (latest = next) };
}

describe('task drafts', () => {
  it('shows stored texts unchanged and sends them back unchanged', () => {
    const draft = draftOf(config);
    expect(draft).toEqual({ name: config.name, agent: 'codex', instructions: config.instructions, files: 'Makefile\nsrc/a b.c' });
    expect(configOf(draft, config.skills)).toEqual(config);
    expect(configOf({ ...draft, files: '\n a \n\nb\n' }, []).files).toEqual([' a ', 'b']);
  });
});

describe('task editor', () => {
  it('saves over the shown revision and then shows the saved one', async () => {
    const bridge = storeBridge(revision(1));
    const editor = new TaskEditor(bridge.invoke, revision(1));
    editor.draft.instructions = 'Run make twice.';
    expect(editor.dirty).toBe(true);
    const saved = await editor.save();
    expect(bridge.saves).toEqual([
      { taskId: 'task-1', expectedRevision: 'rev-1', config: { ...config, instructions: 'Run make twice.' } },
    ]);
    expect(saved?.version).toBe(2);
    expect(editor.base?.revisionId).toBe('rev-2');
    expect(editor.dirty).toBe(false);
  });

  it('keeps the draft and the shown revision when the revision went stale', async () => {
    const bridge = storeBridge(revision(1));
    const editor = new TaskEditor(bridge.invoke, revision(1));
    bridge.changeElsewhere(revision(2, { name: 'Renamed elsewhere' }));
    editor.draft.name = 'My name';
    editor.draft.files = 'a.txt\n';
    expect(await editor.save()).toBeNull();
    expect(editor.error).toBe(STALE);
    expect(editor.draft).toEqual({ ...draftOf(config), name: 'My name', files: 'a.txt\n' });
    expect(editor.base?.revisionId).toBe('rev-1');
    expect(editor.saving).toBe(false);

    // The draft can still become a task of its own.
    const copy = await editor.saveAsNew();
    expect(bridge.saves[bridge.saves.length - 1]).toEqual({ taskId: null, expectedRevision: null, config: { ...config, name: 'My name', files: ['a.txt'] } });
    expect(copy?.taskId).toBe('task-2');
    expect(editor.error).toBeNull();
  });

  it('drops the draft for the newest revision on reload', async () => {
    const bridge = storeBridge(revision(1));
    const editor = new TaskEditor(bridge.invoke, revision(1));
    bridge.changeElsewhere(revision(3, { name: 'Newest' }));
    editor.draft.name = 'Mine';
    await editor.save();
    await editor.reloadLatest();
    expect(editor.base?.version).toBe(3);
    expect(editor.draft.name).toBe('Newest');
    expect(editor.error).toBeNull();
  });

  it('saves a new task without a task or a base', async () => {
    const bridge = storeBridge(revision(1));
    const editor = new TaskEditor(bridge.invoke, null);
    Object.assign(editor.draft, { name: 'New', instructions: 'Do it' });
    await editor.save();
    expect(bridge.saves).toEqual([
      { taskId: null, expectedRevision: null, config: { name: 'New', agent: 'claude', instructions: 'Do it', files: [], skills: [] } },
    ]);
  });
  it('saves the skills attached in the editor, each once, and counts them as an edit', async () => {
    const bridge = storeBridge(revision(1));
    const editor = new TaskEditor(bridge.invoke, revision(1));
    const review = { id: '/p/.claude/skills/review/SKILL.md', name: 'review', path: '/p/.claude/skills/review/SKILL.md' };
    expect(editor.dirty).toBe(false);
    editor.attach(review);
    editor.attach(review);
    editor.detach('/skills/x');
    expect(editor.dirty).toBe(true);
    await editor.save();
    expect(bridge.saves.map((save) => (save as { config: { skills: unknown } }).config.skills)).toEqual([[review]]);
  });
});

describe('task runs', () => {
  const run = (change: Partial<TaskRun>): TaskRun => ({
    id: 'run-1',
    revision: revision(1),
    sessionId: 's',
    request: '',
    status: 'running',
    createdAt: 0,
    finishedAt: null,
    exitCode: null,
    error: null,
    nativeSession: null,
    resumeOf: null,
    bindingError: null,
    ...change,
  });

  it.each([
    [{ status: 'launching' }, 'Launching'],
    [{ status: 'running' }, 'Running'],
    [{ status: 'exited', exitCode: 0 }, 'Exited with code 0'],
    [{ status: 'exited', exitCode: null }, 'Exited'],
    [{ status: 'launchFailed', error: 'codex is not installed' }, 'Launch failed: codex is not installed'],
  ] as const)('shows %j as %s', (change, text) => {
    expect(runStatusText(run(change))).toBe(text);
  });

  it('refuses an answer it cannot read rather than showing half of it', async () => {
    await expect(listTaskRuns(async () => [run({}), { id: 'x' }])).rejects.toBe('The app sent something this screen cannot read.');
    await expect(listTaskRuns(async () => [run({})])).resolves.toHaveLength(1);
  });
});
