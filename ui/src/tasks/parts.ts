// What the Dot view and the Board view show alike: the opened task with
// its report, and the agent picker of a new task.
import { h } from '../dom';
import { errorLine } from '../views/parts';
import { timeText } from '../views/observable';
import { DOT_AGENTS, unfinished, type EngineTask, type OpenTask, type ProjectTasks } from './model';

export const DOT_PICKS = 'Dot picks';

// The opened task: its state, its report in plain words, its next step and
// branch, and Run while it is only created.
export function openedTask(model: ProjectTasks, opened: OpenTask): HTMLElement {
  const task = opened.task;
  return h(
    'section',
    { class: 'view-section task-detail', 'data-task': opened.id },
    h('div', { class: 'view-bar' }, h('h3', {}, task?.title || 'Task'), h('button', { type: 'button', class: 'quiet', title: 'Close task', onclick: () => model.close() }, '×')),
    errorLine(opened.error),
    task && h('p', { class: 'hint' }, `${task.status} · ${task.agent || 'dot picks the agent'} · ${timeText(task.updatedAt)}`),
    task && task.status === 'created' && runButton(model, task),
    task && reportOf(task),
    task?.report && task.report.nextStep !== '' && h('p', { class: 'task-next' }, h('strong', {}, 'Next step: '), task.report.nextStep),
    task?.report?.branch && h('p', { class: 'task-branch' }, h('strong', {}, 'Branch: '), h('code', {}, task.report.branch)),
  );
}

function reportOf(task: EngineTask): HTMLElement {
  if (task.report !== null) return h('pre', { class: 'report-text task-report' }, task.report.text);
  return h('p', { class: 'hint' }, unfinished(task) ? task.result : 'This task has no report.');
}

export function runButton(model: ProjectTasks, task: EngineTask): HTMLElement {
  return h('button', { type: 'button', class: 'primary', 'data-run': task.id, disabled: model.busy, onclick: () => void model.run(task.id) }, 'Run');
}

// The agent a new task runs with; "Dot picks" leaves it to dot.
export function agentPicker(): HTMLSelectElement {
  return h('select', { 'aria-label': 'Agent' }, h('option', { value: '' }, DOT_PICKS), ...DOT_AGENTS.map((agent) => h('option', { value: agent }, agent)));
}
