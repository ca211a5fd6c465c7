// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { KNOWN_AGENTS } from '../testing/agents';
import { fakeEngine, settled, timers } from '../tasks/testing';
import { DotView } from './view';

const texts = (root: HTMLElement, selector: string) => [...root.querySelectorAll(selector)].map((node) => node.textContent);

describe('dot view', () => {
  it('starts a sentence as a task in the window project and opens its report', async () => {
    const world = fakeEngine();
    const view = new DotView({ engine: world.engine, projectId: () => 'p1', agents: KNOWN_AGENTS, schedule: timers().schedule });
    document.body.append(view.element);
    view.open();
    await settled();
    expect(texts(view.element, '.empty-state-text')).toEqual(['Dot has no tasks in this project yet.']);

    const sentence = view.element.querySelector('input') as HTMLInputElement;
    sentence.value = 'add a verbose flag';
    view.element.querySelector('form')?.dispatchEvent(new Event('submit', { cancelable: true }));
    await settled();
    expect(sentence.value).toBe('');
    expect((view.element.querySelector('.task-detail') as HTMLElement).dataset.task).toBe('t1');

    world.finish('t1', { status: 'done', one_line: 'done', next_step: 'Merge the branch.', branch: 'corvandel/t1', text: 'I added the flag.' });
    await view.tasks.open('t1');
    expect(texts(view.element, '.task-report')).toEqual(['I added the flag.']);
    expect(texts(view.element, '.task-next')).toEqual(['Next step: Merge the branch.']);
    expect(texts(view.element, '.task-branch code')).toEqual(['corvandel/t1']);
  });
});
