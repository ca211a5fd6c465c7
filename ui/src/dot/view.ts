// The Dot view: dot's tasks in the window's project, through the local
// engine: a sentence started as a task, the tasks newest first, and the
// opened task's report with its next step and branch.
import { h } from '../dom';
import { openedTask } from '../tasks/parts';
import { ProjectTasks, unfinished, type EngineTask, type TasksDeps } from '../tasks/model';
import { dataTable, errorLine, present, section } from '../views/parts';
import { timeText } from '../views/observable';

export class DotView {
  readonly element = h('div', { class: 'dot' });
  readonly tasks: ProjectTasks;
  // Built once and only filled in: a redraw while the user types keeps the
  // field's focus.
  private readonly sentence = h('input', { type: 'text', class: 'task-title', placeholder: 'Hand dot a task in one sentence', 'aria-label': 'Task for dot' });
  private readonly startButton = h('button', { type: 'submit', class: 'primary' }, 'Start');
  private readonly starter = h('form', { class: 'view-bar', onsubmit: (event: Event) => this.startTask(event) }, this.sentence, this.startButton);
  private readonly body = h('div', {});

  constructor(deps: Omit<TasksDeps, 'shown'>) {
    this.tasks = new ProjectTasks({ ...deps, shown: () => this.element.isConnected });
    this.element.append(h('h1', {}, 'Dot'), this.starter, this.body);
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
        errorLine(tasks.actionError),
        tasks.opened && openedTask(tasks, tasks.opened),
        section(
          'Tasks',
          errorLine(tasks.error),
          tasks.error === null && tasks.tasks.length === 0 && h('p', { class: 'hint' }, 'Dot has no tasks in this project yet.'),
          tasks.tasks.length > 0 && dataTable(['Task', 'Agent', 'Status', 'Updated'], tasks.tasks.map((task) => this.row(task))),
        ),
      ),
    );
  }

  private row(task: EngineTask): HTMLElement {
    return h(
      'tr',
      { class: unfinished(task) ? 'task-row unfinished' : 'task-row', 'data-task': task.id },
      h('td', {}, h('button', { type: 'button', class: 'quiet', onclick: () => void this.tasks.open(task.id) }, task.title || task.id)),
      h('td', {}, task.agent),
      h('td', { title: task.result }, task.status),
      h('td', {}, timeText(task.updatedAt)),
    );
  }
}
