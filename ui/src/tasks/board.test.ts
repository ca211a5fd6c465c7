// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { KNOWN_AGENTS } from '../testing/agents';
import { BoardView } from './board';
import { loadStyles } from '../testing/styles';
import { fakeEngine, settled, timers } from './testing';

const column = (root: HTMLElement, title: string) => root.querySelector(`[data-column="${title}"]`) as HTMLElement;
const titles = (root: HTMLElement) => [...root.querySelectorAll('.list-row-title')].map((cell) => cell.textContent);

describe('board view', () => {
  it('puts each task in the column of its state, creates with an agent and runs from the card', async () => {
    const world = fakeEngine();
    world.state.tasks.push(
      world.task('t1', { title: 'done one', status: 'done', result: 'done' }),
      world.task('t2', { title: 'broken one', status: 'interrupted', result: 'interrupted, the engine stopped' }),
      world.task('t3', { title: 'failed one', status: 'failed', result: 'failed, tests fail' }),
    );
    const board = new BoardView({ engine: world.engine, projectId: () => 'p1', agents: KNOWN_AGENTS, schedule: timers().schedule });
    document.body.append(board.element);
    board.open();
    await settled();
    expect(titles(column(board.element, 'Done'))).toEqual(['done one']);
    expect(titles(column(board.element, 'Stopped'))).toEqual(['broken one']);
    expect(titles(column(board.element, 'Failed'))).toEqual(['failed one']);
    // A state word stays as wide as its word; in a narrow column a card's
    // Run goes under its title rather than squeezing it.
    const unload = loadStyles();
    expect(getComputedStyle(column(board.element, 'Failed').querySelector('.badge')!).alignSelf).toBe('flex-start');
    expect(getComputedStyle(column(board.element, 'Failed').querySelector('.list-row')!).flexWrap).toBe('wrap');
    unload();

    (board.element.querySelector('input.task-title') as HTMLInputElement).value = 'add a flag';
    const picker = board.element.querySelector('select') as HTMLSelectElement;
    expect([...picker.options].map((option) => [option.value, option.textContent])).toEqual([
      ['', 'Dot picks'],
      ['claude', 'Claude Code'],
      ['codex', 'codex'],
      ['opencode', 'OpenCode'],
      ['copilot', 'copilot'],
    ]);
    picker.value = 'opencode';
    board.element.querySelector('form')?.dispatchEvent(new Event('submit', { cancelable: true }));
    await settled();
    expect(world.requests.at(-1)).toEqual(['POST', '/v0/projects/p1/tasks', { title: 'add a flag', dot_id: 'opencode' }]);
    expect(titles(column(board.element, 'To do'))).toEqual(['add a flag']);
    expect(column(board.element, 'To do').querySelector('.list-row-meta')?.textContent).toBe('OpenCode');

    (column(board.element, 'To do').querySelector('[data-run]') as HTMLButtonElement).click();
    await settled();
    expect(titles(column(board.element, 'To do'))).toEqual([]);
    expect(titles(column(board.element, 'Running'))).toEqual(['add a flag']);
  });
});
