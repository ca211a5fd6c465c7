// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { KNOWN_AGENTS } from '../testing/agents';
import { DotView } from '../dot/view';
import { BoardView } from './board';
import { loadStyles } from '../testing/styles';
import { fakeEngine, settled, timers } from './testing';

const WHY = 'the brain gave an invalid plan twice: the brain did not return a JSON object';
const views = [
  ['dot', DotView, 'tr.task-row'],
  ['board', BoardView, 'li.list-row'],
] as const;

describe('a task on the page', () => {
  it.each(views)('%s: shows why a task failed, what a running one does and for how long, and its agent by name', async (_, View, row) => {
    const world = fakeEngine();
    const at = 1700000000;
    world.state.tasks.push(
      world.task('t1', { agent: 'pending', status: 'failed', result: `failed, ${WHY}` }),
      world.task('t2', { agent: 'claude', status: 'running', result: 'running', worktree: '/w/t2' }),
      world.task('t3', { agent: 'pending', status: 'running', result: 'running' }),
      world.task('t4', { agent: 'pending' }),
      // An agent the window does not know keeps its id.
      world.task('t5', { agent: 'codex', status: 'done', result: 'done' }),
    );
    let clock = (at + 250) * 1000;
    const time = timers();
    const view = new View({ engine: world.engine, projectId: () => 'p1', agents: KNOWN_AGENTS, schedule: time.schedule, now: () => clock });
    document.body.append(view.element);
    view.open();
    await settled();
    const text = (id: string) => view.element.querySelector(`${row}[data-task="${id}"]`)?.textContent ?? '';
    expect(text('t1')).toContain('The brain gave an invalid plan twice: the brain did not return a JSON object');
    expect(text('t1')).toContain('No agent');
    expect(text('t2')).toContain('Claude Code is working · for 4 min');
    expect(text('t3')).toContain('Dot is planning · for 4 min');
    expect(text('t4')).toContain('Dot picks');
    expect(text('t5')).toContain('codex');
    expect(['t1', 't2', 't3', 't4'].map(text).join()).not.toContain('pending');

    clock += 60_000;
    await time.fire();
    expect(text('t2')).toContain('Claude Code is working · for 5 min');

    await view.tasks.open('t1');
    const detail = view.element.querySelector('.task-detail') as HTMLElement;
    expect(detail.querySelector('.task-reason')?.textContent).toBe(`T${WHY.slice(1)}`);
    await view.tasks.open('t2');
    expect(view.element.querySelector('.task-detail .task-activity')?.textContent).toBe('Claude Code is working · for 5 min');
    expect(view.element.querySelector('.task-detail .hint')?.textContent).toContain('Claude Code · ');
    view.element.remove();
  });

  it('keeps space under the form, uses the width of the window on the Board and breaks Dot\'s short cells between words only', async () => {
    const unload = loadStyles();
    const world = fakeEngine();
    world.state.tasks.push(world.task('t1', { agent: 'opencode', status: 'interrupted', result: 'interrupted' }));
    const dot = new DotView({ engine: world.engine, projectId: () => 'p1', agents: KNOWN_AGENTS, schedule: timers().schedule });
    const board = new BoardView({ engine: world.engine, projectId: () => 'p1', agents: KNOWN_AGENTS, schedule: timers().schedule });
    document.body.append(dot.element, board.element);
    dot.open();
    board.open();
    await settled();
    for (const view of [dot, board]) {
      const form = view.element.querySelector('form') as HTMLElement;
      expect(getComputedStyle(form.nextElementSibling as Element).marginTop).toBe('var(--space-5)');
    }
    expect(getComputedStyle(board.element.querySelector('.page') as Element).maxWidth).toBe('none');
    const cells = [...dot.element.querySelectorAll('tr.task-row td')].map((cell) => getComputedStyle(cell).overflowWrap);
    expect(cells).toEqual(['anywhere', 'normal', 'normal', 'normal']);
    dot.element.remove();
    board.element.remove();
    unload();
  });
});
