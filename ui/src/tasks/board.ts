// The Board view: a project's dot tasks by state, each state a column. A
// task is created with a title and, optionally, the agent that runs it;
// a created task runs from its card; the board follows the project's
// event feed while shown.
import { h } from '../dom';
import { button, card, inlineError, list, listRow, page, pageHeader, textInput } from '../kit';
import { Plus } from '../kit/icons';
import { present } from '../views/parts';
import { ProjectTasks, type EngineTask, type TasksDeps } from './model';
import { agentPicker, agentText, nameAgents, openedTask, runButton, statusBadge, taskLink, taskNote } from './parts';

interface Column {
  title: string;
  holds: (status: string) => boolean;
}

// A task that failed is told apart from one that was stopped before its end.
const COLUMNS: readonly Column[] = [
  { title: 'To do', holds: (status) => status === 'created' },
  { title: 'Running', holds: (status) => status === 'queued' || status === 'running' },
  { title: 'Done', holds: (status) => status === 'done' },
  { title: 'Failed', holds: (status) => status === 'failed' },
  { title: 'Stopped', holds: (status) => !['created', 'queued', 'running', 'done', 'failed'].includes(status) },
];

export class BoardView {
  readonly element: HTMLElement;
  readonly tasks: ProjectTasks;
  private readonly title = textInput('Task title', { class: 'task-title', placeholder: 'A task in one sentence' });
  private readonly agent = agentPicker();
  private readonly createButton = button('Create', null, { type: 'submit', variant: 'primary', icon: Plus });
  private readonly body = h('div', { class: 'task-body' });

  constructor(deps: Omit<TasksDeps, 'shown'>) {
    const form = h('form', { class: 'toolbar', onsubmit: (event: Event) => this.create(event) }, this.title, this.agent, this.createButton);
    this.element = h('div', { class: 'board' }, page(pageHeader({ title: 'Board', description: "The project's dot tasks by state." }), form, this.body));
    this.tasks = new ProjectTasks({ ...deps, shown: () => this.element.isConnected });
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
    nameAgents(this.agent, tasks);
    this.body.replaceChildren(
      ...present(
        inlineError(tasks.actionError),
        inlineError(tasks.error),
        tasks.opened && openedTask(tasks, tasks.opened),
        h('div', { class: 'view-columns board-columns' }, ...COLUMNS.map((column) => this.column(column))),
      ),
    );
  }

  private column(column: Column): HTMLElement {
    const held = this.tasks.tasks.filter((task) => column.holds(task.status));
    return card(
      { attrs: { 'data-column': column.title } },
      h('h3', { class: 'section-title' }, `${column.title} (${held.length})`),
      held.length > 0 && list(held.map((task) => this.row(task)), { label: column.title }),
    );
  }

  private row(task: EngineTask): HTMLElement {
    return listRow({
      title: taskLink(this.tasks, task),
      meta: [agentText(this.tasks, task), taskNote(this.tasks, task)],
      body: [statusBadge(task)],
      actions: [task.status === 'created' && runButton(this.tasks, task)],
      attrs: { 'data-task': task.id },
    });
  }
}
