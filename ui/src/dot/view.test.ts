// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { program, settled, task, timers, turn } from './testing';
import { DotView } from './view';

const texts = (root: HTMLElement, selector: string) => [...root.querySelectorAll(selector)].map((node) => node.textContent);

describe('dot view', () => {
  it('sends from the composer, links the started task and shows its report', async () => {
    const world = program({
      turns: [turn('a', { text: 'hello' }), turn('b', { role: 'dot', text: 'Hi!' })],
      answer: () => ({ text: 'On it.', taskId: 't1' }),
    });
    const view = new DotView({ call: world.call, project: () => '/work/widgets', schedule: timers().schedule });
    document.body.append(view.element);
    view.open();
    await settled();
    expect(texts(view.element, '.dot-turn .dot-text')).toEqual(['hello', 'Hi!']);

    world.dot.tasks.push(task('t1', { text: 'I added the flag.', nextStep: 'Merge the branch.', branch: 'dot/t1' }));
    const message = view.element.querySelector('textarea') as HTMLTextAreaElement;
    message.value = 'add a verbose flag';
    view.element.querySelector('form')?.dispatchEvent(new Event('submit', { cancelable: true }));
    await settled();
    expect(message.value).toBe('');
    expect(texts(view.element, '.dot-turn .dot-text').slice(2)).toEqual(['add a verbose flag', 'On it.']);

    (view.element.querySelector('.dot-turn .dot-task-link') as HTMLButtonElement).click();
    await settled();
    const detail = view.element.querySelector('.dot-detail') as HTMLElement;
    expect(detail.dataset.task).toBe('t1');
    expect(texts(detail, '.dot-report')).toEqual(['I added the flag.']);
    expect(texts(detail, '.dot-next')).toEqual(['Next step: Merge the branch.']);
    expect(texts(detail, '.dot-branch code')).toEqual(['dot/t1']);
  });

  it('shows the failing command sentence and keeps the typed message', async () => {
    const world = program();
    world.failures.set('dot_tasks', 'Dot could not read its tasks: database is locked');
    world.failures.set('dot_chat', 'Dot stopped unexpectedly. Try again.');
    const view = new DotView({ call: world.call, project: () => null, schedule: timers().schedule });
    document.body.append(view.element);
    view.open();
    await settled();
    const message = view.element.querySelector('textarea') as HTMLTextAreaElement;
    message.value = 'fix the tests';
    view.element.querySelector('form')?.dispatchEvent(new Event('submit', { cancelable: true }));
    await settled();
    expect(texts(view.element, '[role=alert]')).toEqual(['Dot stopped unexpectedly. Try again.', 'Dot could not read its tasks: database is locked']);
    expect(message.value).toBe('fix the tests');
  });
});
