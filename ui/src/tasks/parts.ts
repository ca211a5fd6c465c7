// What the Dot view and the Board view show alike: the opened task with
// its report, a task's state, Run, and the agent picker of a new task.
import { h } from '../dom';
import { badge, button, card, iconButton, inlineError, select, type Tone } from '../kit';
import { Play, X } from '../kit/icons';
import { timeText } from '../views/observable';
import { DOT_AGENTS, unfinished, type EngineTask, type OpenTask, type ProjectTasks } from './model';

export const DOT_PICKS = 'Dot picks';

function toneOf(task: EngineTask): Tone {
  if (task.status === 'done') return 'success';
  if (unfinished(task)) return task.status === 'created' ? 'neutral' : 'accent';
  return 'danger';
}

export function statusBadge(task: EngineTask): HTMLElement {
  return badge(task.status, toneOf(task), { dot: true, title: task.result });
}

// The opened task: its state, its report in plain words, its next step and
// branch, and Run while it is only created.
export function openedTask(model: ProjectTasks, opened: OpenTask): HTMLElement {
  const task = opened.task;
  return card(
    { class: 'task-detail', attrs: { 'data-task': opened.id } },
    h('div', { class: 'section-head' }, h('h3', { class: 'section-title' }, task?.title || 'Task'), iconButton(X, 'Close task', () => model.close())),
    inlineError(opened.error),
    task && h('p', { class: 'hint' }, statusBadge(task), ` ${task.agent || 'dot picks the agent'} · ${timeText(task.updatedAt)}`),
    task && task.status === 'created' && runButton(model, task),
    task && reportOf(task),
    task?.report && task.report.nextStep !== '' && h('p', { class: 'task-next' }, h('strong', {}, 'Next step: '), task.report.nextStep),
    task?.report?.branch && h('p', { class: 'task-branch' }, h('strong', {}, 'Branch: '), h('code', {}, task.report.branch)),
  );
}

function reportOf(task: EngineTask): HTMLElement {
  if (task.report !== null) return h('pre', { class: 'code-block task-report' }, task.report.text);
  return h('p', { class: 'hint' }, unfinished(task) ? task.result : 'This task has no report.');
}

export function runButton(model: ProjectTasks, task: EngineTask): HTMLElement {
  return button('Run', () => void model.run(task.id), { variant: 'primary', icon: Play, disabled: model.busy, attrs: { 'data-run': task.id } });
}

// The agent a new task runs with; "Dot picks" leaves it to dot.
export function agentPicker(): HTMLSelectElement {
  return select('Agent', [['', DOT_PICKS], ...DOT_AGENTS.map((agent) => [agent, agent] as const)], '', null);
}

// A task's title, opening it.
export function taskLink(model: ProjectTasks, task: EngineTask): HTMLElement {
  return h('button', { type: 'button', class: 'link-button', title: task.result, onclick: () => void model.open(task.id) }, task.title || task.id);
}
