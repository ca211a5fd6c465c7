// The page of the "automations" settings category: the background
// scheduler, the project's automations with their runs, the editor, and the
// descriptions the program gives before a save or a run.
import { h } from '../dom';
import { present } from '../views/parts';
import { inlineError, section } from '../kit';
import { ACTIVE_STATUSES, runStatusText, type Automation, type AutomationRun, type Draft, type WatchStatus } from './records';
import type { Automations, Editor } from './automations';

function when(millis: number | null): string {
  return millis === null ? '—' : new Date(millis).toLocaleString();
}

function field(label: string, control: HTMLElement): HTMLElement {
  return h('label', { class: 'field' }, h('span', {}, label), control);
}

function choice<T extends string>(label: string, current: T, options: Array<[T, string]>, pick: (value: T) => void): HTMLElement {
  const select = h(
    'select',
    { 'aria-label': label, onchange: (event: Event) => pick((event.target as HTMLSelectElement).value as T) },
    ...options.map(([value, text]) => h('option', { value, selected: value === current }, text)),
  );
  return field(label, select);
}

function schedulerPart(model: Automations): HTMLElement {
  const status = model.snapshot?.scheduler;
  return section(
    'Background scheduler',
    status && h('p', { class: 'hint automation-scheduler', role: 'status' }, status.running ? `Running · ${status.message}` : status.message),
    h(
      'div',
      { class: 'view-bar' },
      h('button', { type: 'button', disabled: model.busy || status?.running === true, onclick: () => void model.startScheduler() }, 'Start scheduler'),
      h('button', { type: 'button', disabled: model.busy || status?.running !== true, onclick: () => void model.stopScheduler() }, 'Stop scheduler'),
    ),
  );
}

function scheduleText(automation: Automation): string {
  const config = automation.config;
  const trigger = config.trigger.kind === 'github' ? `GitHub ${config.trigger.watch.repository}` : `every ${config.intervalMinutes} minutes`;
  const state = config.enabled ? `next ${when(automation.nextRunAt)}` : 'paused';
  return `${trigger} · ${state} · version ${automation.version}`;
}

function watchText(watch: WatchStatus): string {
  const checked = watch.lastCheckedAt === null ? 'not checked yet' : `last checked ${when(watch.lastCheckedAt)}`;
  const waiting = watch.pending === 1 ? '1 event waiting' : `${watch.pending} events waiting`;
  return `Watching since ${when(watch.activatedAt)} · ${checked} · ${waiting}`;
}

function watchPart(watch: WatchStatus | null): HTMLElement[] {
  if (!watch) return [];
  return present(h('div', { class: 'hint automation-watch' }, watchText(watch)), watch.error !== null && h('p', { class: 'error automation-watch-error' }, watch.error));
}

function automationRow(model: Automations, automation: Automation): HTMLElement {
  const runs = model.runsOf(automation);
  const unread = runs.filter((run) => !run.read).length;
  return h(
    'li',
    { class: 'automation-row' },
    h('div', { class: 'setting-label' }, automation.config.name, unread > 0 && h('span', { class: 'badge', title: 'Unread runs' }, String(unread))),
    h('div', { class: 'hint' }, scheduleText(automation)),
    ...(automation.config.trigger.kind === 'github' ? watchPart(model.watchOf(automation)) : []),
    h(
      'div',
      { class: 'view-bar' },
      h('button', { type: 'button', disabled: model.busy, onclick: () => void model.reviewRun(automation) }, 'Run now'),
      h('button', { type: 'button', onclick: () => model.edit(automation) }, 'Edit'),
      automation.config.enabled && h('button', { type: 'button', disabled: model.busy, onclick: () => void model.pause(automation) }, 'Pause'),
      h('button', { type: 'button', class: 'quiet', disabled: model.busy, onclick: () => void model.remove(automation) }, 'Delete'),
    ),
  );
}

function runReviewPart(model: Automations): HTMLElement | null {
  const pending = model.runReview;
  if (!pending) return null;
  return section(
    `Run ${pending.automation.config.name} now`,
    h('pre', { class: 'automation-review' }, pending.review.description),
    h(
      'div',
      { class: 'view-bar' },
      h('button', { type: 'button', class: 'primary', disabled: model.busy, onclick: () => void model.startRun() }, 'Start run'),
      h('button', { type: 'button', class: 'quiet', onclick: () => model.cancelRunReview() }, 'Cancel'),
    ),
  );
}

function input(label: string, value: string, change: (value: string) => void, type = 'text'): HTMLElement {
  const control = h('input', { type, 'aria-label': label, oninput: (event: Event) => change((event.target as HTMLInputElement).value) });
  control.value = value;
  return field(label, control);
}

function textarea(label: string, value: string, change: (value: string) => void, placeholder = ''): HTMLElement {
  const control = h('textarea', { rows: 3, 'aria-label': label, placeholder, oninput: (event: Event) => change((event.target as HTMLTextAreaElement).value) });
  control.value = value;
  return field(label, control);
}

function executionFields(model: Automations, draft: Draft): HTMLElement[] {
  const set = (update: Partial<Draft>) => model.change(update);
  if (draft.kind === 'command') {
    return [
      input('Program', draft.program, (program) => set({ program })),
      textarea('Arguments', draft.args, (args) => set({ args }), 'One argument per line'),
    ];
  }
  const tasks = model.tasks.map((task): [string, string] => [task.revisionId, `${task.config.name} · version ${task.version} · ${task.config.agent}`]);
  const known = tasks.some(([id]) => id === draft.revisionId);
  const options: Array<[string, string]> = [['', 'Choose a saved task'], ...(known || draft.revisionId === '' ? [] : [[draft.revisionId, draft.revisionId] as [string, string]]), ...tasks];
  return [choice('Saved task', draft.revisionId, options, (revisionId) => set({ revisionId }))];
}

function githubFields(model: Automations, editor: Editor): HTMLElement[] {
  const draft = editor.draft;
  const set = (update: Partial<Draft>) => model.change(update);
  return [
    input('Remote', draft.remote, (remote) => set({ remote })),
    h(
      'div',
      { class: 'view-bar' },
      input('Repository', draft.repository, (repository) => set({ repository })),
      h('button', { type: 'button', disabled: editor.busy, onclick: () => void model.fillRepository() }, 'Use the remote’s repository'),
    ),
    choice('Items', draft.resource, [['issue', 'Issues'], ['pullRequest', 'Pull requests']], (resource) => set({ resource })),
    choice('Activity', draft.activity, [['opened', 'Newly opened'], ['updated', 'New or updated']], (activity) => set({ activity })),
    input('Required labels', draft.labels, (labels) => set({ labels })),
  ];
}

function editorPart(model: Automations, editor: Editor): HTMLElement {
  const draft = editor.draft;
  const set = (update: Partial<Draft>) => model.change(update);
  const enabled = h('input', { type: 'checkbox', checked: draft.enabled, 'aria-label': 'Enabled', onchange: (event: Event) => set({ enabled: (event.target as HTMLInputElement).checked }) });
  const reviewed = editor.reviewed;
  return section(
    editor.base ? `${editor.base.config.name} · version ${editor.base.version}` : 'New automation',
    input('Name', draft.name, (name) => set({ name })),
    choice('Runs', draft.kind, [['command', 'A command'], ['agent', 'A saved task with its agent']], (kind) => set({ kind })),
    ...executionFields(model, draft),
    textarea('Request', draft.request, (request) => set({ request }), 'What every run should do (optional)'),
    choice('Trigger', draft.trigger, [['interval', 'On an interval'], ['github', 'GitHub activity']], (trigger) => set({ trigger })),
    ...(draft.trigger === 'github' ? githubFields(model, editor) : []),
    input(draft.trigger === 'github' ? 'Check every (minutes)' : 'Interval (minutes)', draft.intervalMinutes, (intervalMinutes) => set({ intervalMinutes }), 'number'),
    input('First run', draft.firstRunAt, (firstRunAt) => set({ firstRunAt }), 'datetime-local'),
    input('Time limit (minutes)', draft.timeoutMinutes, (timeoutMinutes) => set({ timeoutMinutes }), 'number'),
    choice('Where runs work', draft.policy, [['new_worktree', 'A new worktree'], ['new_branch', 'A new worktree on a named branch'], ['in_place', 'The project folder itself']], (policy) => set({ policy })),
    choice('Afterwards', draft.cleanup, [['always_keep', 'Keep the worktree'], ['keep_on_failure', 'Keep it only when the run failed'], ['always_delete', 'Remove the worktree']], (cleanup) => set({ cleanup })),
    textarea('Post summaries to', draft.postTo, (postTo) => set({ postTo }), 'One chat channel per line'),
    field('Enabled', enabled),
    inlineError(editor.error),
    reviewed && h('pre', { class: 'automation-review' }, reviewed.review.description),
    h(
      'div',
      { class: 'view-bar' },
      h('button', { type: 'button', disabled: editor.busy, onclick: () => void model.review() }, 'Review'),
      reviewed && h('button', { type: 'button', class: 'primary', disabled: editor.busy, onclick: () => void model.save() }, 'Save'),
      h('button', { type: 'button', class: 'quiet', onclick: () => model.closeEditor() }, 'Close'),
    ),
  );
}

function runRow(model: Automations, run: AutomationRun): HTMLElement {
  const active = ACTIVE_STATUSES.includes(run.status);
  return h(
    'li',
    { class: run.read ? 'automation-run' : 'automation-run unread' },
    h('button', { type: 'button', class: 'quiet', onclick: () => void model.openRun(run.id) }, `${run.automation.config.name} · ${runStatusText(run)}`),
    h('span', { class: 'hint' }, `${run.trigger} · ${when(run.scheduledAt)}${run.read ? '' : ' · unread'}`),
    active && !run.cancelRequested && h('button', { type: 'button', class: 'quiet', disabled: model.busy, onclick: () => void model.cancelRun(run.id) }, 'Cancel'),
  );
}

// A run without changes still stores the line break between git's two
// listings; a heading over nothing would read as an empty change list.
function output(title: string, text: string): HTMLElement | null {
  return text.trim() === '' ? null : h('div', {}, h('div', { class: 'setting-label' }, title), h('pre', {}, text));
}

function detailPart(model: Automations, run: AutomationRun): HTMLElement {
  const active = ACTIVE_STATUSES.includes(run.status);
  return section(
    `${run.automation.config.name} · ${runStatusText(run)}`,
    h('p', { class: 'hint' }, `Started ${when(run.startedAt)} · finished ${when(run.finishedAt)}`),
    run.worktree !== null && h('p', { class: 'hint' }, `Worktree ${run.worktree}${run.branch ? ` on ${run.branch}` : ''}`),
    run.error !== null && h('p', { class: 'error' }, run.error),
    output('Output', run.stdout),
    output('Errors', run.stderr),
    output(run.changesTruncated ? 'Changes (cut short)' : 'Changes', run.changes),
    h(
      'div',
      { class: 'view-bar' },
      active && !run.cancelRequested && h('button', { type: 'button', disabled: model.busy, onclick: () => void model.cancelRun(run.id) }, 'Cancel run'),
      h('button', { type: 'button', class: 'quiet', onclick: () => model.closeRun() }, 'Close'),
    ),
  );
}

function githubHoldPart(model: Automations): HTMLElement | null {
  const until = model.githubHeldUntil();
  if (until === null) return null;
  return h('p', { class: 'hint automation-github-hold', role: 'status' }, `GitHub's rate limit was reached: no watch is checked before ${when(until)}.`);
}

export function automationsPage(model: Automations): Node[] {
  const automations = model.snapshot?.automations ?? [];
  const runs = model.snapshot?.runs ?? [];
  return present(
    inlineError(model.error),
    schedulerPart(model),
    section(
      'Automations',
      githubHoldPart(model),
      h(
        'div',
        { class: 'view-bar' },
        h('button', { type: 'button', onclick: () => model.newAutomation() }, 'New automation'),
        h('button', { type: 'button', class: 'quiet', onclick: () => void model.refresh() }, 'Refresh'),
      ),
      automations.length === 0
        ? h('p', { class: 'hint' }, 'No automations in this project yet.')
        : h('ul', { class: 'workflows-list' }, ...automations.map((automation) => automationRow(model, automation))),
    ),
    runReviewPart(model),
    model.editor && editorPart(model, model.editor),
    model.detail && detailPart(model, model.detail),
    section(
      model.unread() > 0 ? `Runs · ${model.unread()} unread` : 'Runs',
      runs.length === 0 ? h('p', { class: 'hint' }, 'No runs yet.') : h('ul', { class: 'workflows-list' }, ...runs.map((run) => runRow(model, run))),
    ),
  );
}
