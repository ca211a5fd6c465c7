// What the Dot view and the Board view show alike: the opened task with
// its report, a task's state, Run, and the agent picker of a new task.
import { agentName } from '../chat/agents';
import { h } from '../dom';
import { badge, button, card, iconButton, inlineError, select, type Tone } from '../kit';
import { Play, X } from '../kit/icons';
import { timeText } from '../views/observable';
import { DOT_AGENTS, minutesAt, started, unfinished, type EngineTask, type OpenTask, type ProjectTasks } from './model';

export const DOT_PICKS = 'Dot picks';
// dot's agent of a task it has not yet given one.
const UNCHOSEN = 'pending';

function toneOf(task: EngineTask): Tone {
  if (task.status === 'done') return 'success';
  if (unfinished(task)) return task.status === 'created' ? 'neutral' : 'accent';
  return 'danger';
}

export function statusBadge(task: EngineTask): HTMLElement {
  return badge(task.status, toneOf(task), { dot: true, title: task.result });
}

// The agent that runs the task; until dot has chosen one, that it will.
export function agentText(model: ProjectTasks, task: EngineTask): string {
  if (task.agent !== '' && task.agent !== UNCHOSEN) return agentName(model.agents(), task.agent);
  return unfinished(task) ? DOT_PICKS : 'No agent';
}

// Why a task ended without being done: its result after the state's word
// ("failed, <why>").
export function reasonOf(task: EngineTask): string | null {
  if (unfinished(task) || task.status === 'done') return null;
  const why = task.result.startsWith(task.status) ? task.result.slice(task.status.length).replace(/^[\s,]+/, '') : task.result;
  return why === '' ? null : why[0].toUpperCase() + why.slice(1);
}

function ageText(minutes: number): string {
  if (minutes === 0) return 'under a minute';
  return minutes < 60 ? `${minutes} min` : `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
}

// What a queued or running task is doing, as its newest line tells, and
// for how long it has been.
function activityOf(model: ProjectTasks, task: EngineTask): string | null {
  if (!started(task)) return null;
  let doing = `${agentText(model, task)} is working`;
  if (task.status === 'queued') doing = 'Waiting for a run slot';
  else if (task.worktree === '') doing = 'Dot is planning';
  return `${doing} · for ${ageText(minutesAt(task, model.now()))}`;
}

// Under a task's title: what it is doing, or why it stopped.
export function taskNote(model: ProjectTasks, task: EngineTask): HTMLElement | null {
  const activity = activityOf(model, task);
  if (activity !== null) return h('span', { class: 'task-note task-activity' }, activity);
  const reason = reasonOf(task);
  return reason === null ? null : h('span', { class: 'task-note task-reason' }, reason);
}

// The opened task: its state, what it is doing or why it stopped, its
// report in plain words, its next step and branch, and Run while it is
// only created.
export function openedTask(model: ProjectTasks, opened: OpenTask): HTMLElement {
  const task = opened.task;
  return card(
    { class: 'task-detail', attrs: { 'data-task': opened.id } },
    h('div', { class: 'section-head' }, h('h3', { class: 'section-title' }, task?.title || 'Task'), iconButton(X, 'Close task', () => model.close())),
    inlineError(opened.error),
    task && h('p', { class: 'hint' }, statusBadge(task), ` ${agentText(model, task)} · ${timeText(task.updatedAt)}`),
    task && taskNote(model, task),
    task && task.status === 'created' && runButton(model, task),
    task && !started(task) && reportOf(task),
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

// The picker's agents by the names the window knows now; the values stay
// their ids.
export function nameAgents(picker: HTMLSelectElement, model: ProjectTasks): void {
  for (const option of picker.options) {
    const name = option.value === '' ? DOT_PICKS : agentName(model.agents(), option.value);
    if (option.textContent !== name) option.textContent = name;
  }
}

// A task's title, opening it.
export function taskLink(model: ProjectTasks, task: EngineTask): HTMLElement {
  return h('button', { type: 'button', class: 'link-button', title: task.result, onclick: () => void model.open(task.id) }, task.title || task.id);
}
