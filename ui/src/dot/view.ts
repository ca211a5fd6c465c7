// The Dot view: the chat with dot beside dot's tasks, newest first, and the
// opened task's report in plain words with its next step and branch.
import { h } from '../dom';
import { present } from '../views/parts';
import { button, card, dataTable, emptyState, iconButton, inlineError, page, pageHeader, progress, section, setLabel, textArea, textInput } from '../kit';
import { CircleDot, Play, Send, Sparkles, X } from '../kit/icons';
import { timeText } from '../views/observable';
import { DotPanel, unfinished, type DotChatTurn, type DotDeps, type DotTask } from './dot';

export class DotView {
  readonly element: HTMLElement;
  readonly panel: DotPanel;
  // Built once and only filled in: a redraw while the user types keeps the
  // composer's focus.
  private readonly message = textArea('Message to dot', { class: 'dot-message', rows: 2, placeholder: 'Ask dot to change something' });
  private readonly sendButton = button('Send', null, { type: 'submit', variant: 'primary', icon: Send });
  private readonly sentence = textInput('Task for dot', { class: 'dot-sentence', placeholder: 'Hand dot a task in one sentence' });
  private readonly startButton = button('Start', null, { type: 'submit', icon: Play });
  private readonly starter = h('form', { class: 'fields-row dot-starter', onsubmit: (event: Event) => this.startTask(event) }, this.sentence, this.startButton);
  private readonly conversation = h('div', { class: 'dot-conversation' });
  private readonly side = h('div', { class: 'dot-side' });

  constructor(deps: Omit<DotDeps, 'shown'>) {
    const composer = h('form', { class: 'dot-composer', onsubmit: (event: Event) => this.submit(event) }, this.message, this.sendButton);
    this.element = h(
      'div',
      { class: 'dot' },
      page(
        pageHeader({ title: 'Dot', description: 'The orchestrator: tell it in a sentence what to change, and it hands the work to an agent.' }),
        h('div', { class: 'dot-columns' }, section({ title: 'Chat', class: 'dot-chat' }, this.conversation, composer), this.side),
      ),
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
        panel.turns.length === 0 && panel.chatError === null && emptyState({ icon: Sparkles, text: 'Tell dot in a sentence what to change; it answers here and starts the task.' }),
        panel.turns.length > 0 && h('ol', { class: 'dot-turns' }, ...panel.turns.map((turn) => this.turn(turn))),
        inlineError(panel.chatError),
      ),
    );
    this.message.disabled = panel.sending;
    this.sendButton.disabled = panel.sending;
    setLabel(this.sendButton, panel.sending ? 'Sending…' : 'Send');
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
        button('Open task', () => void this.panel.openTask(turn.taskId as string), { variant: 'ghost', class: 'dot-task-link', attrs: { 'data-task': turn.taskId } }),
    );
  }

  private taskList(): HTMLElement {
    const { panel } = this;
    const newestFirst = [...panel.tasks].reverse();
    return section(
      'Tasks',
      this.starter,
      panel.starting && progress('Starting the task…'),
      inlineError(panel.startError),
      inlineError(panel.tasksError),
      panel.tasksError === null && newestFirst.length === 0 && emptyState({ icon: CircleDot, text: 'Dot has no tasks yet.' }),
      newestFirst.length > 0 && dataTable(['Task', 'Project', 'Status', 'Started'], newestFirst.map((task) => this.taskRow(task))),
    );
  }

  private taskRow(task: DotTask): HTMLElement {
    return h(
      'tr',
      { class: unfinished(task) ? 'dot-task unfinished' : 'dot-task', 'data-task': task.id },
      h('td', {}, h('button', { type: 'button', class: 'link-button', onclick: () => void this.panel.openTask(task.id) }, task.task || task.id)),
      h('td', { title: task.project }, task.projectName),
      h('td', { title: task.result }, task.status),
      h('td', {}, timeText(task.ts)),
    );
  }

  private opened(): HTMLElement | null {
    const opened = this.panel.opened;
    if (opened === null) return null;
    const task = opened.task;
    return card(
      { class: 'dot-detail', attrs: { 'data-task': opened.id } },
      h('div', { class: 'section-head' }, h('h3', { class: 'section-title' }, task?.task || 'Task'), iconButton(X, 'Close task', () => this.panel.closeTask())),
      inlineError(opened.error),
      task && h('p', { class: 'hint' }, `${task.status} · ${task.agent}${task.projectName ? ` · ${task.projectName}` : ''}`),
      task && (task.text === '' ? h('p', { class: 'hint' }, unfinished(task) ? 'Dot is still working on it.' : 'This task has no report.') : h('pre', { class: 'code-block report-text dot-report' }, task.text)),
      task && task.nextStep !== '' && h('p', { class: 'dot-next' }, h('strong', {}, 'Next step: '), task.nextStep),
      task && task.branch !== '' && h('p', { class: 'dot-branch' }, h('strong', {}, 'Branch: '), h('code', {}, task.branch)),
    );
  }
}
