// The Board view: a project's dot tasks by state, each state a column. A
// task is created with a title and, optionally, the agent that runs it;
// a created task runs from its card; the board follows the project's
// event feed while shown.
import { h } from '../dom';
import { dataTable, errorLine, present, section } from '../views/parts';
import { ProjectTasks, type EngineTask, type TasksDeps } from './model';
import { agentPicker, openedTask, runButton } from './parts';

interface Column {
  title: string;
  holds: (status: string) => boolean;
}

const COLUMNS: readonly Column[] = [
  { title: 'To do', holds: (status) => status === 'created' },
  { title: 'Running', holds: (status) => status === 'queued' || status === 'running' },
  { title: 'Done', holds: (status) => status === 'done' },
  { title: 'Stopped', holds: (status) => !['created', 'queued', 'running', 'done'].includes(status) },
];

export class BoardView {
  readonly element = h('div', { class: 'board' });
  readonly tasks: ProjectTasks;
  private readonly title = h('input', { type: 'text', class: 'task-title', placeholder: 'A task in one sentence', 'aria-label': 'Task title' });
  private readonly agent = agentPicker();
  private readonly createButton = h('button', { type: 'submit', class: 'primary' }, 'Create');
  private readonly body = h('div', {});

  constructor(deps: Omit<TasksDeps, 'shown'>) {
    this.tasks = new ProjectTasks({ ...deps, shown: () => this.element.isConnected });
    const form = h('form', { class: 'view-bar', onsubmit: (event: Event) => this.create(event) }, this.title, this.agent, this.createButton);
    this.element.append(h('h1', {}, 'Board'), form, this.body);
    this.tasks.onChange(() => this.render());
    this.render();
  }

  open(): void {
    void this.tasks.show();
  }

  private create(event: Event): void {
    event.preventDefault();
    void this.tasks.create(this.title.value, this.agent.value === '' ? null : this.agent.value).then((created) => {
      if (created) this.title.value = '';
    });
  }

  private render(): void {
    const { tasks } = this;
    this.createButton.disabled = tasks.busy;
    this.body.replaceChildren(
      ...present(
        errorLine(tasks.actionError),
        errorLine(tasks.error),
        tasks.opened && openedTask(tasks, tasks.opened),
        h('div', { class: 'view-columns' }, ...COLUMNS.map((column) => this.column(column))),
      ),
    );
  }

  private column(column: Column): HTMLElement {
    const held = this.tasks.tasks.filter((task) => column.holds(task.status));
    const element = section(
      `${column.title} (${held.length})`,
      held.length > 0 && dataTable(['Task', 'Agent', ''], held.map((task) => this.card(task))),
    );
    element.dataset.column = column.title;
    return element;
  }

  private card(task: EngineTask): HTMLElement {
    return h(
      'tr',
      { 'data-task': task.id },
      h('td', {}, h('button', { type: 'button', class: 'quiet', title: task.result, onclick: () => void this.tasks.open(task.id) }, task.title || task.id)),
      h('td', {}, task.agent),
      h('td', {}, task.status === 'created' ? runButton(this.tasks, task) : task.status),
    );
  }
}
