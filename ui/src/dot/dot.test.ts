import { describe, expect, it } from 'vitest';
import { DotPanel, NO_SUCH_TASK, REFRESH_MS } from './dot';
import { program, settled, task, timers, turn } from './testing';

function panelOf(world: ReturnType<typeof program>, project: string | null = null) {
  const clock = timers();
  let shown = true;
  const panel = new DotPanel({ call: world.call, project: () => project, shown: () => shown, schedule: clock.schedule });
  return { panel, clock, setShown: (value: boolean) => (shown = value) };
}

describe('dot chat', () => {
  it.each([
    ['no project', null, ''],
    ['the window project', '/work/widgets', '/work/widgets'],
  ])('shows the history, then each message with its answer, passing %s', async (_, project, stored) => {
    const world = program({ turns: [turn('a'), turn('b', { role: 'dot', text: 'Done.' })] });
    const { panel } = panelOf(world, project);
    await panel.show();
    expect(panel.turns.map((entry) => entry.id)).toEqual(['a', 'b']);

    expect(await panel.send('  hello  ')).toBe(true);
    expect(world.calls.filter(([cmd]) => cmd === 'dot_chat')).toEqual([['dot_chat', { message: '  hello  ', project }]]);
    expect(panel.turns.map((entry) => [entry.role, entry.text, entry.project])).toEqual([
      ['user', 'message a', ''],
      ['dot', 'Done.', ''],
      ['user', 'hello', stored],
      ['dot', 'Hi!', stored],
    ]);
    expect(panel).toMatchObject({ chatError: null, sending: false });
  });

  it.each([
    ['a refused message', 'Say something first.', 'Say something first.'],
    ['dot stopped', 'Dot stopped unexpectedly. Try again.', 'Dot stopped unexpectedly. Try again.'],
    ['an answer that does not read', null, 'The app sent something this screen cannot read.'],
  ])('shows why %s failed and keeps the history', async (_, failure, shown) => {
    const world = program({ turns: [turn('a')] });
    const { panel } = panelOf(world);
    await panel.show();
    if (failure === null) world.dot.answer = () => ({ taskId: 7 as unknown as string });
    else world.failures.set('dot_chat', failure);
    expect(await panel.send('fix the build')).toBe(false);
    expect(panel).toMatchObject({ chatError: shown, sending: false });
    expect(panel.turns.map((entry) => entry.id)).toEqual(['a']);
  });

  it.each([
    ['while the message is on its way', true],
    ['after the message was answered', false],
  ])('reads the history again when a read that overlapped a message answers %s', async (_, answerLogFirst) => {
    const world = program({ turns: [turn('a')] });
    const held = new Map<string, () => void>();
    // The first history read and the message wait until the test lets them answer.
    const call = (async (cmd: string, args: Record<string, unknown> = {}) => {
      if ((cmd === 'dot_chat_log' || cmd === 'dot_chat') && !held.has(cmd)) {
        const seen = [...world.dot.turns, turn('u1', { text: 'hello' })];
        await new Promise<void>((resolve) => held.set(cmd, resolve));
        if (cmd === 'dot_chat_log') return seen;
      }
      return world.call(cmd as Parameters<typeof world.call>[0], args);
    }) as typeof world.call;
    const panel = new DotPanel({ call, project: () => null, shown: () => true, schedule: timers().schedule });
    const showing = panel.show();
    const sending = panel.send('hello');
    const order = answerLogFirst ? ['dot_chat_log', 'dot_chat'] : ['dot_chat', 'dot_chat_log'];
    for (const cmd of order) {
      await settled();
      held.get(cmd)?.();
      if (cmd === 'dot_chat') await sending;
      else await showing;
    }
    await Promise.all([showing, sending]);
    await settled();
    expect(panel.turns.map((entry) => [entry.role, entry.text])).toEqual([
      ['user', 'message a'],
      ['user', 'hello'],
      ['dot', 'Hi!'],
    ]);
    expect(panel).toMatchObject({ chatError: null, sending: false });
  });

  it('shows why the history could not be read, and a later answer clears it', async () => {
    const world = program();
    world.failures.set('dot_chat_log', 'Dot could not open its chat history. Try again in a moment.');
    const { panel } = panelOf(world);
    await panel.show();
    expect(panel.chatError).toBe('Dot could not open its chat history. Try again in a moment.');
    await panel.send('hello');
    expect(panel.chatError).toBeNull();
  });

  it('reads the tasks again when an answer started one, and opens it by its id', async () => {
    const world = program({ answer: () => ({ text: 'On it.', taskId: 't-new' }) });
    const { panel, clock } = panelOf(world);
    await panel.show();
    expect(clock.pending).toHaveLength(0);

    world.dot.tasks.push(task('t-new', { status: 'running', result: 'running', agent: 'pending' }));
    await panel.send('add a dark theme');
    await settled();
    expect(panel.turns[1].taskId).toBe('t-new');
    expect(panel.tasks.map((entry) => entry.id)).toEqual(['t-new']);
    expect(clock.pending.map((entry) => entry.ms)).toEqual([REFRESH_MS]);

    world.dot.tasks[0] = task('t-new', { text: 'I added a dark theme.', nextStep: 'Try it.', branch: 'dot/t-new' });
    await panel.openTask(panel.turns[1].taskId as string);
    expect(world.calls.at(-1)).toEqual(['dot_task', { id: 't-new' }]);
    expect(panel.opened).toEqual({ id: 't-new', task: world.dot.tasks[0], error: null });
  });
});

describe('dot tasks', () => {
  it('refreshes while a task waits or runs, and the opened task follows', async () => {
    const world = program({ tasks: [task('t1'), task('t2', { status: 'queued', result: 'queued' })] });
    const { panel, clock } = panelOf(world);
    await panel.show();
    await panel.openTask('t2');
    expect(panel.opened?.task?.status).toBe('queued');

    world.dot.tasks[1] = task('t2', { status: 'running', result: 'running' });
    await clock.fire();
    expect(panel.opened?.task?.status).toBe('running');
    expect(clock.pending).toHaveLength(1);

    world.dot.tasks[1] = task('t2', { status: 'failed', result: 'failed, tests did not pass', text: 'The tests failed.', nextStep: 'Look at the log.' });
    await clock.fire();
    expect(panel.opened?.task).toMatchObject({ status: 'failed', text: 'The tests failed.', nextStep: 'Look at the log.' });
    expect(clock.pending).toHaveLength(0);
    expect(world.calls.filter(([cmd]) => cmd === 'dot_tasks')).toHaveLength(3);
  });

  it('stops refreshing when the view closes, and starts again when it opens', async () => {
    const world = program({ tasks: [task('t1', { status: 'running', result: 'running' })] });
    const { panel, clock, setShown } = panelOf(world);
    await panel.show();
    expect(panel.refreshing).toBe(true);
    setShown(false);
    await clock.fire();
    expect(world.calls.filter(([cmd]) => cmd === 'dot_tasks')).toHaveLength(1);
    expect(panel.refreshing).toBe(false);
    setShown(true);
    await panel.show();
    expect(clock.pending).toHaveLength(1);
  });

  it('leaves one timer when two refreshes of the list overlap', async () => {
    const world = program({ tasks: [task('t1', { status: 'running', result: 'running' })] });
    const { panel, clock } = panelOf(world);
    await panel.show();
    clock.pending.length = 0;
    await Promise.all([panel.refreshTasks(), panel.refreshTasks()]);
    expect(clock.pending).toHaveLength(1);
  });

  it('shows why the tasks could not be read and keeps trying while one ran', async () => {
    const world = program({ tasks: [task('t1', { status: 'running', result: 'running' })] });
    const { panel, clock } = panelOf(world);
    await panel.show();
    world.failures.set('dot_tasks', 'Dot could not read its tasks: database is locked');
    await clock.fire();
    expect(panel.tasksError).toBe('Dot could not read its tasks: database is locked');
    expect(panel.tasks.map((entry) => entry.id)).toEqual(['t1']);
    world.failures.delete('dot_tasks');
    world.dot.tasks[0] = task('t1');
    await clock.fire();
    expect(panel).toMatchObject({ tasksError: null, refreshing: false });
  });

  it('keeps the task opened last when an earlier one answers after it', async () => {
    const world = program({ tasks: [task('t1'), task('t2')] });
    let answerFirst: (value: unknown) => void = () => undefined;
    const call = world.call;
    world.call = ((cmd: string, args: { id?: string }) =>
      args.id === 't1' ? new Promise((resolve) => (answerFirst = resolve)).then(() => call('dot_task', { id: 't1' })) : call(cmd as 'dot_task', args)) as typeof call;
    const { panel } = panelOf(world);
    const first = panel.openTask('t1');
    await panel.openTask('t2');
    answerFirst(null);
    await first;
    expect(panel.opened?.task?.id).toBe('t2');
  });

  it.each([
    ['a task the log lacks', 'gone', undefined, { task: null, error: NO_SUCH_TASK }],
    ['an id that is not a task id', 'a/b', undefined, { task: null, error: 'That is not a dot task.' }],
    ['a task log that cannot be read', 't1', 'Dot could not read its tasks: disk I/O error', { task: null, error: 'Dot could not read its tasks: disk I/O error' }],
    ['a report in plain words', 't1', undefined, { task: task('t1', { text: 'I fixed it.', nextStep: 'Merge dot/t1.', branch: 'dot/t1' }), error: null }],
  ])('opens %s', async (_, id, failure, shown) => {
    const world = program({ tasks: [task('t1', { text: 'I fixed it.', nextStep: 'Merge dot/t1.', branch: 'dot/t1' })] });
    if (failure) world.failures.set('dot_task', failure);
    const { panel } = panelOf(world);
    await panel.openTask(id);
    expect(panel.opened).toEqual({ id, ...shown });
  });
});

describe('dot tasks started directly', () => {
  it('starts the sentence in the window project, lists it, keeps it current and opens it', async () => {
    const world = program();
    const { panel, clock } = panelOf(world, '/work/widgets');
    await panel.show();
    expect(await panel.start('add a verbose flag')).toBe(true);
    await settled();
    expect(world.calls.filter(([cmd]) => cmd === 'dot_run')).toEqual([['dot_run', { task: 'add a verbose flag', project: '/work/widgets' }]]);
    expect(panel.tasks.map((entry) => [entry.id, entry.status])).toEqual([['r0', 'running']]);
    expect(panel.opened).toMatchObject({ id: 'r0', error: null });
    expect(clock.pending).toHaveLength(1);
  });

  it.each([
    ['a refused sentence', 'Give dot a task in one sentence.', 'Give dot a task in one sentence.'],
    ['an answer without a task id', null, 'The app sent something this screen cannot read.'],
  ])('shows why %s did not start', async (_, failure, shown) => {
    const world = program();
    if (failure !== null) world.failures.set('dot_run', failure);
    else world.call = (async () => ({})) as typeof world.call;
    const { panel } = panelOf(world);
    expect(await panel.start('   ')).toBe(false);
    expect(panel).toMatchObject({ startError: shown, starting: false, opened: null });
  });
});
