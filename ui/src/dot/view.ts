// The Dot view: dot's tasks in the window's project, through the local
// engine: a sentence started as a task, the tasks newest first, and the
// opened task's report with its next step and branch.
import { h } from '../dom';
import { button, dataTable, emptyState, inlineError, page, pageHeader, section, textInput } from '../kit';
import { CircleDot, Play } from '../kit/icons';
import { agentText, openedTask, statusBadge, taskLink, taskNote } from '../tasks/parts';
import { ProjectTasks, type EngineTask, type TasksDeps } from '../tasks/model';
import { present } from '../views/parts';
import { timeText } from '../views/observable';

export class DotView {
  readonly element: HTMLElement;
  readonly tasks: ProjectTasks;
  // Built once and only filled in: a redraw while the user types keeps the
  // field's focus.
  private readonly sentence = textInput('Task for dot', { class: 'task-title', placeholder: 'Hand dot a task in one sentence' });
  private readonly startButton = button('Start', null, { type: 'submit', variant: 'primary', icon: Play });
  private readonly starter = h('form', { class: 'toolbar', onsubmit: (event: Event) => this.startTask(event) }, this.sentence, this.startButton);
  private readonly body = h('div', { class: 'task-body' });

  constructor(deps: Omit<TasksDeps, 'shown'>) {
    this.element = h(
      'div',
      { class: 'dot' },
      page(pageHeader({ title: 'Dot', description: 'The orchestrator: tell it in a sentence what to change, and it hands the work to an agent.' }), this.starter, this.body),
    );
    this.tasks = new ProjectTasks({ ...deps, shown: () => this.element.isConnected });
    this.tasks.onChange(() => this.render());
    this.render();
  }

  open(): void {
    void this.tasks.show();
  }

  private startTask(event: Event): void {
    event.preventDefault();
    void this.tasks.start(this.sentence.value, null).then((started) => {
      if (started) this.sentence.value = '';
    });
  }

  private render(): void {
    const { tasks } = this;
    this.sentence.disabled = tasks.busy;
    this.startButton.disabled = tasks.busy;
    this.body.replaceChildren(
      ...present(
        inlineError(tasks.actionError),
        tasks.opened && openedTask(tasks, tasks.opened),
        section(
          'Tasks',
          inlineError(tasks.error),
          tasks.error === null && tasks.tasks.length === 0 && emptyState({ icon: CircleDot, text: 'Dot has no tasks in this project yet.' }),
          tasks.tasks.length > 0 && dataTable(['Task', 'Agent', 'Status', 'Updated'], tasks.tasks.map((task) => this.row(task)), { class: 'task-table' }),
        ),
      ),
    );
  }

  private row(task: EngineTask): HTMLElement {
    return h(
      'tr',
      { class: 'task-row', 'data-task': task.id },
      h('td', {}, h('div', { class: 'task-cell' }, taskLink(this.tasks, task), taskNote(this.tasks, task))),
      h('td', {}, agentText(this.tasks, task)),
      h('td', {}, statusBadge(task)),
      h('td', {}, timeText(task.updatedAt)),
    );
  }
}
