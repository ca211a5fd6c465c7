// The page of the "automations" settings category: the background
// scheduler, the project's automations with their runs, the editor, and the
// descriptions the program gives before a save or a run.
import { agentName, type ChatAgent } from '../chat/agents';
import { h } from '../dom';
import { present } from '../views/parts';
import { badge, button, codeBlock, emptyState, field, inlineError, list, listRow, section, select, settingRow, statusLine, textArea, textInput, toggle, toolbar, type Choice } from '../kit';
import { Pause, Pencil, Play, Plus, RefreshCw, Trash2, Zap } from '../kit/icons';
import { ACTIVE_STATUSES, runStatusText, type Automation, type AutomationRun, type Draft, type WatchStatus } from './records';
import type { Automations, Editor } from './automations';

function when(millis: number | null): string {
  return millis === null ? '—' : new Date(millis).toLocaleString();
}

function choice<T extends string>(label: string, current: T, options: ReadonlyArray<Choice<T>>, pick: (value: T) => void): HTMLElement {
  return field(label, select(label, options, current, pick));
}

function schedulerPart(model: Automations): HTMLElement {
  const status = model.snapshot?.scheduler;
  return section(
    'Background scheduler',
    status && statusLine(status.running ? `Running · ${status.message}` : status.message, { class: 'automation-scheduler', tone: status.running ? 'success' : undefined }),
    toolbar(
      button('Start scheduler', () => void model.startScheduler(), { icon: Play, disabled: model.busy || status?.running === true }),
      button('Stop scheduler', () => void model.stopScheduler(), { icon: Pause, disabled: model.busy || status?.running !== true }),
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
  return present(h('div', { class: 'hint automation-watch' }, watchText(watch)), inlineError(watch.error, { class: 'automation-watch-error' }));
}

function automationRow(model: Automations, automation: Automation): HTMLElement {
  const runs = model.runsOf(automation);
  const unread = runs.filter((run) => !run.read).length;
  return listRow({
    class: 'automation-row',
    title: [automation.config.name, unread > 0 && badge(String(unread), 'accent', { title: 'Unread runs' }), !automation.config.enabled && badge('Paused')],
    meta: [scheduleText(automation)],
    body: automation.config.trigger.kind === 'github' ? watchPart(model.watchOf(automation)) : [],
    actions: [
      button('Run now', () => void model.reviewRun(automation), { icon: Play, disabled: model.busy }),
      button('Edit', () => model.edit(automation), { icon: Pencil, variant: 'ghost' }),
      automation.config.enabled && button('Pause', () => void model.pause(automation), { icon: Pause, variant: 'ghost', disabled: model.busy }),
      button('Delete', () => void model.remove(automation), { icon: Trash2, variant: 'ghost', disabled: model.busy }),
    ],
  });
}

function runReviewPart(model: Automations): HTMLElement | null {
  const pending = model.runReview;
  if (!pending) return null;
  return section(
    `Run ${pending.automation.config.name} now`,
    codeBlock(pending.review.description, { class: 'automation-review' }),
    toolbar(
      button('Start run', () => void model.startRun(), { variant: 'primary', icon: Play, busy: model.busy }),
      button('Cancel', () => model.cancelRunReview(), { variant: 'ghost' }),
    ),
  );
}

function input(label: string, value: string, change: (value: string) => void, type: 'text' | 'number' | 'datetime-local' = 'text'): HTMLElement {
  return field(label, textInput(label, { value, type, onInput: change }));
}

function textarea(label: string, value: string, change: (value: string) => void, placeholder = ''): HTMLElement {
  return field(label, textArea(label, { value, placeholder, onInput: change }));
}

function executionFields(model: Automations, draft: Draft, agents: readonly ChatAgent[]): HTMLElement[] {
  const set = (update: Partial<Draft>) => model.change(update);
  if (draft.kind === 'command') {
    return [
      input('Program', draft.program, (program) => set({ program })),
      textarea('Arguments', draft.args, (args) => set({ args }), 'One argument per line'),
    ];
  }
  const tasks = model.tasks.map((task): [string, string] => [task.revisionId, `${task.config.name} · version ${task.version} · ${agentName(agents, task.config.agent)}`]);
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
      { class: 'fields-row' },
      input('Repository', draft.repository, (repository) => set({ repository })),
      button('Use the remote’s repository', () => void model.fillRepository(), { disabled: editor.busy }),
    ),
    choice('Items', draft.resource, [['issue', 'Issues'], ['pullRequest', 'Pull requests']], (resource) => set({ resource })),
    choice('Activity', draft.activity, [['opened', 'Newly opened'], ['updated', 'New or updated']], (activity) => set({ activity })),
    input('Required labels', draft.labels, (labels) => set({ labels })),
  ];
}

function editorPart(model: Automations, editor: Editor, agents: readonly ChatAgent[]): HTMLElement {
  const draft = editor.draft;
  const set = (update: Partial<Draft>) => model.change(update);
  const reviewed = editor.reviewed;
  return section(
    editor.base ? `${editor.base.config.name} · version ${editor.base.version}` : 'New automation',
    input('Name', draft.name, (name) => set({ name })),
    choice('Runs', draft.kind, [['command', 'A command'], ['agent', 'A saved task with its agent']], (kind) => set({ kind })),
    ...executionFields(model, draft, agents),
    textarea('Request', draft.request, (request) => set({ request }), 'What every run should do (optional)'),
    choice('Trigger', draft.trigger, [['interval', 'On an interval'], ['github', 'GitHub activity']], (trigger) => set({ trigger })),
    ...(draft.trigger === 'github' ? githubFields(model, editor) : []),
    input(draft.trigger === 'github' ? 'Check every (minutes)' : 'Interval (minutes)', draft.intervalMinutes, (intervalMinutes) => set({ intervalMinutes }), 'number'),
    input('First run', draft.firstRunAt, (firstRunAt) => set({ firstRunAt }), 'datetime-local'),
    input('Time limit (minutes)', draft.timeoutMinutes, (timeoutMinutes) => set({ timeoutMinutes }), 'number'),
    choice('Where runs work', draft.policy, [['new_worktree', 'A new worktree'], ['new_branch', 'A new worktree on a named branch'], ['in_place', 'The project folder itself']], (policy) => set({ policy })),
    choice('Afterwards', draft.cleanup, [['always_keep', 'Keep the worktree'], ['keep_on_failure', 'Keep it only when the run failed'], ['always_delete', 'Remove the worktree']], (cleanup) => set({ cleanup })),
    textarea('Post summaries to', draft.postTo, (postTo) => set({ postTo }), 'One chat channel per line'),
    settingRow('Enabled', 'A paused automation keeps its runs but starts no new one.', toggle('Enabled', draft.enabled, (enabled) => set({ enabled }))),
    inlineError(editor.error),
    reviewed && codeBlock(reviewed.review.description, { class: 'automation-review' }),
    toolbar(
      button('Review', () => void model.review(), { variant: reviewed ? 'secondary' : 'primary', busy: editor.busy && !reviewed }),
      reviewed && button('Save', () => void model.save(), { variant: 'primary', busy: editor.busy }),
      button('Close', () => model.closeEditor(), { variant: 'ghost' }),
    ),
  );
}

function runRow(model: Automations, run: AutomationRun): HTMLElement {
  const active = ACTIVE_STATUSES.includes(run.status);
  return listRow({
    class: run.read ? 'automation-run' : 'automation-run unread',
    title: [h('button', { type: 'button', class: 'link-button', onclick: () => void model.openRun(run.id) }, `${run.automation.config.name} · ${runStatusText(run)}`), !run.read && badge('Unread', 'accent', { dot: true })],
    meta: [`${run.trigger} · ${when(run.scheduledAt)}`],
    actions: [active && !run.cancelRequested && button('Cancel', () => void model.cancelRun(run.id), { variant: 'ghost', disabled: model.busy })],
  });
}

// A run without changes still stores the line break between git's two
// listings; a heading over nothing would read as an empty change list.
function output(title: string, text: string): HTMLElement | null {
  return text.trim() === '' ? null : h('div', {}, h('h4', { class: 'subsection-title' }, title), codeBlock(text));
}

function detailPart(model: Automations, run: AutomationRun): HTMLElement {
  const active = ACTIVE_STATUSES.includes(run.status);
  return section(
    `${run.automation.config.name} · ${runStatusText(run)}`,
    h('p', { class: 'hint' }, `Started ${when(run.startedAt)} · finished ${when(run.finishedAt)}`),
    run.worktree !== null && h('p', { class: 'hint' }, `Worktree ${run.worktree}${run.branch ? ` on ${run.branch}` : ''}`),
    inlineError(run.error),
    output('Output', run.stdout),
    output('Errors', run.stderr),
    output(run.changesTruncated ? 'Changes (cut short)' : 'Changes', run.changes),
    toolbar(
      active && !run.cancelRequested && button('Cancel run', () => void model.cancelRun(run.id), { variant: 'danger', disabled: model.busy }),
      button('Close', () => model.closeRun(), { variant: 'ghost' }),
    ),
  );
}

function githubHoldPart(model: Automations): HTMLElement | null {
  const until = model.githubHeldUntil();
  if (until === null) return null;
  return statusLine(`GitHub's rate limit was reached: no watch is checked before ${when(until)}.`, { class: 'automation-github-hold', tone: 'warning' });
}

// The saved tasks' agents are named as `agents` names them.
export function automationsPage(model: Automations, agents: readonly ChatAgent[]): Node[] {
  const automations = model.snapshot?.automations ?? [];
  const runs = model.snapshot?.runs ?? [];
  return present(
    inlineError(model.error),
    schedulerPart(model),
    section(
      {
        title: 'Automations',
        actions: [
          button('New automation', () => model.newAutomation(), { variant: 'primary', icon: Plus }),
          button('Refresh', () => void model.refresh(), { variant: 'ghost', icon: RefreshCw }),
        ],
      },
      githubHoldPart(model),
      automations.length === 0
        ? emptyState({ icon: Zap, text: 'No automations yet', action: button('Create automation', () => model.newAutomation(), { icon: Plus }) })
        : list(automations.map((automation) => automationRow(model, automation))),
    ),
    runReviewPart(model),
    model.editor && editorPart(model, model.editor, agents),
    model.detail && detailPart(model, model.detail),
    section(
      model.unread() > 0 ? `Runs · ${model.unread()} unread` : 'Runs',
      runs.length === 0 ? h('p', { class: 'hint' }, 'No runs yet.') : list(runs.map((run) => runRow(model, run))),
    ),
  );
}
