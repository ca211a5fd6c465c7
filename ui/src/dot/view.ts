// The Dot view: the chat with dot beside dot's tasks, newest first, and the
// opened task's report in plain words with its next step and branch.
import { h } from '../dom';
import { present } from '../views/parts';
import { dataTable, inlineError, section } from '../kit';
import { timeText } from '../views/observable';
import { DotPanel, unfinished, type DotChatTurn, type DotDeps, type DotTask } from './dot';

export class DotView {
  readonly element: HTMLElement;
  readonly panel: DotPanel;
  // Built once and only filled in: a redraw while the user types keeps the
  // composer's focus.
  private readonly message = h('textarea', { class: 'dot-message', rows: 2, placeholder: 'Ask dot to change something', 'aria-label': 'Message to dot' });
  private readonly sendButton = h('button', { type: 'submit', class: 'primary' }, 'Send');
  private readonly sentence = h('input', { type: 'text', class: 'dot-sentence', placeholder: 'Hand dot a task in one sentence', 'aria-label': 'Task for dot' });
  private readonly startButton = h('button', { type: 'submit' }, 'Start');
  private readonly starter = h('form', { class: 'view-bar dot-starter', onsubmit: (event: Event) => this.startTask(event) }, this.sentence, this.startButton);
  private readonly conversation = h('div', { class: 'dot-conversation' });
  private readonly side = h('div', { class: 'dot-side' });

  constructor(deps: Omit<DotDeps, 'shown'>) {
    const composer = h('form', { class: 'view-bar dot-composer', onsubmit: (event: Event) => this.submit(event) }, this.message, this.sendButton);
    this.element = h(
      'div',
      { class: 'dot' },
      h('h1', {}, 'Dot'),
      h('div', { class: 'dot-columns' }, h('section', { class: 'view-section dot-chat' }, h('h3', {}, 'Chat'), this.conversation, composer), this.side),
    );
    this.panel = new DotPanel({ ...deps, shown: () => this.element.isConnected });
    this.panel.onChange(() => this.render());
    this.render();
  }

  open(): void {
    void this.panel.show();
  }

  private submit(event: Event): void {
    event.preventDefault();
    void this.panel.send(this.message.value).then((sent) => {
      if (!sent) return;
      this.message.value = '';
      this.message.focus();
    });
  }

  private startTask(event: Event): void {
    event.preventDefault();
    void this.panel.start(this.sentence.value).then((started) => {
      if (started) this.sentence.value = '';
    });
  }

  private render(): void {
    const { panel } = this;
    this.conversation.replaceChildren(
      ...present(
        panel.turns.length === 0 && panel.chatError === null && h('p', { class: 'hint' }, 'Tell dot in a sentence what to change; it answers here and starts the task.'),
        panel.turns.length > 0 && h('ol', { class: 'dot-turns' }, ...panel.turns.map((turn) => this.turn(turn))),
        inlineError(panel.chatError),
      ),
    );
    this.message.disabled = panel.sending;
    this.sendButton.disabled = panel.sending;
    this.sendButton.textContent = panel.sending ? 'Sending…' : 'Send';
    this.sentence.disabled = panel.starting;
    this.startButton.disabled = panel.starting;
    this.side.replaceChildren(...present(this.opened(), this.taskList()));
  }

  private turn(turn: DotChatTurn): HTMLElement {
    return h(
      'li',
      { class: 'dot-turn', 'data-role': turn.role, 'data-turn': turn.id },
      h('span', { class: 'dot-text' }, turn.text),
      turn.projectName !== '' && h('span', { class: 'hint', title: turn.project }, turn.projectName),
      turn.taskId !== null &&
        h('button', { type: 'button', class: 'quiet dot-task-link', 'data-task': turn.taskId, onclick: () => void this.panel.openTask(turn.taskId as string) }, 'Open task'),
    );
  }

  private taskList(): HTMLElement {
    const { panel } = this;
    const newestFirst = [...panel.tasks].reverse();
    return section(
      'Tasks',
      this.starter,
      inlineError(panel.startError),
      inlineError(panel.tasksError),
      panel.tasksError === null && newestFirst.length === 0 && h('p', { class: 'hint' }, 'Dot has no tasks yet.'),
      newestFirst.length > 0 && dataTable(['Task', 'Project', 'Status', 'Started'], newestFirst.map((task) => this.taskRow(task))),
    );
  }

  private taskRow(task: DotTask): HTMLElement {
    return h(
      'tr',
      { class: unfinished(task) ? 'dot-task unfinished' : 'dot-task', 'data-task': task.id },
      h('td', {}, h('button', { type: 'button', class: 'quiet', onclick: () => void this.panel.openTask(task.id) }, task.task || task.id)),
      h('td', { title: task.project }, task.projectName),
      h('td', { title: task.result }, task.status),
      h('td', {}, timeText(task.ts)),
    );
  }

  private opened(): HTMLElement | null {
    const opened = this.panel.opened;
    if (opened === null) return null;
    const task = opened.task;
    return h(
      'section',
      { class: 'view-section dot-detail', 'data-task': opened.id },
      h('div', { class: 'view-bar' }, h('h3', {}, task?.task || 'Task'), h('button', { type: 'button', class: 'quiet', title: 'Close task', onclick: () => this.panel.closeTask() }, '×')),
      inlineError(opened.error),
      task && h('p', { class: 'hint' }, `${task.status} · ${task.agent}${task.projectName ? ` · ${task.projectName}` : ''}`),
      task && (task.text === '' ? h('p', { class: 'hint' }, unfinished(task) ? 'Dot is still working on it.' : 'This task has no report.') : h('pre', { class: 'report-text dot-report' }, task.text)),
      task && task.nextStep !== '' && h('p', { class: 'dot-next' }, h('strong', {}, 'Next step: '), task.nextStep),
      task && task.branch !== '' && h('p', { class: 'dot-branch' }, h('strong', {}, 'Branch: '), h('code', {}, task.branch)),
    );
  }
}
