import { describe, expect, it } from 'vitest';
import { KNOWN_AGENTS } from '../testing/agents';
import { FOLLOW_MS, NO_PROJECT, ProjectTasks } from './model';
import { fakeEngine, settled, timers } from './testing';

function model(world = fakeEngine(), project: () => string | null = () => 'p1', shown = () => true) {
  const clock = timers();
  const tasks = new ProjectTasks({ engine: world.engine, projectId: project, shown, agents: KNOWN_AGENTS, schedule: clock.schedule });
  return { world, clock, tasks };
}

describe('a project tasks through the engine', () => {
  it('creates a task with its agent, runs it and opens it', async () => {
    const { world, tasks } = model();
    await tasks.show();
    expect(await tasks.start('add a verbose flag', null)).toBe(true);
    await settled();
    expect(world.requests.filter(([method]) => method === 'POST')).toEqual([
      ['POST', '/v0/projects/p1/tasks', { title: 'add a verbose flag' }],
      ['POST', '/v0/tasks/t1/run', null],
    ]);
    expect(tasks.opened?.task?.status).toBe('running');

    await tasks.create('fix the tests', 'codex');
    expect(world.requests.at(-1)).toEqual(['POST', '/v0/projects/p1/tasks', { title: 'fix the tests', dot_id: 'codex' }]);
    expect(tasks.tasks.map((task) => [task.title, task.agent, task.status])).toEqual([
      ['fix the tests', 'codex', 'created'],
      ['add a verbose flag', '', 'running'],
    ]);
  });

  it('follows the feed while shown: a report reads the tasks again and the opened one follows', async () => {
    const { world, clock, tasks } = model();
    world.state.tasks.push(world.task('t1', { status: 'running', result: 'running' }));
    await tasks.show();
    await tasks.open('t1');
    expect(clock.pending.map((entry) => entry.ms)).toEqual([FOLLOW_MS]);
    await clock.fire();  // finds where the feed stands
    world.finish('t1', { status: 'done', one_line: 'done, 1 file changed', next_step: 'Merge it.', branch: 'corvandel/t1', text: 'I added it.' });
    await clock.fire();
    expect(tasks.opened?.task?.report?.branch).toBe('corvandel/t1');
    expect(tasks.tasks[0].status).toBe('done');
  });

  it('shows the engine refusal and changes nothing', async () => {
    const { world, tasks } = model();
    world.state.tasks.push(world.task('t1', { status: 'done', result: 'done' }));
    await tasks.show();
    expect(await tasks.run('t1')).toBeNull();
    expect(tasks.actionError).toBe('This task has been run already; create a new task to run it again.');
    world.refusals.set('POST /v0/projects/p1/tasks', { status: 400, body: { error: { code: 'invalid', message: 'title must be a task in one sentence.', retry_safe: false } } });
    expect(await tasks.create('  ', null)).toBeNull();
    expect(tasks.actionError).toBe('title must be a task in one sentence.');
    expect(tasks.tasks).toHaveLength(1);
  });

  it('asks for a project when none is chosen, and stops following when not shown', async () => {
    let shown = true;
    const { clock, tasks } = model(fakeEngine(), () => null, () => shown);
    await tasks.show();
    expect(tasks.error).toBe(NO_PROJECT);
    expect(await tasks.create('x', null)).toBeNull();
    expect(tasks.actionError).toBe(NO_PROJECT);
    shown = false;
    await clock.fire();
    expect(clock.pending).toEqual([]);
  });
});
