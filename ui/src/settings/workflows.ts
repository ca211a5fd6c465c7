// The Workflows category: the project's saved tasks, the editor of one, its
// history and the project's runs. A run opens its tab in the terminal panel.
import { errorText } from '../bridge';
import { agentName, type KnownAgents } from '../chat/agents';
import type { Call } from '../contract/call';
import { h } from '../dom';
import { button, card, codeBlock, emptyState, field, inlineError, list, listRow, section, select, textArea, textInput, toolbar } from '../kit';
import { Play, Plus, RefreshCw, Save, Trash2, Workflow } from '../kit/icons';
import type { CatalogClient } from '../skills/client';
import { attachableSkills, readInventory, readReference, type CatalogItem } from '../skills/records';
import {
  AGENTS,
  TaskEditor,
  listTaskRuns,
  listTasks,
  runStatusText,
  taskHistory,
  taskRevision,
  type TaskDraft,
  type TaskRevision,
  type TaskRun,
} from '../workflows/tasks';

export interface TaskLauncher {
  runTask(title: string, revisionId: string, request: string): Promise<void>;
  resumeRun(title: string, runId: string): Promise<void>;
}

export interface WorkflowsDeps {
  call: Call;
  launcher: TaskLauncher;
  // Leaves the settings so the new tab is in view.
  close: () => void;
  // The skills catalogue, for attaching skills to a task.
  catalog: CatalogClient;
  // The window's agents, by which a task's agent is named.
  agents: KnownAgents;
}

function when(millis: number): string {
  return new Date(millis).toLocaleString();
}


export class WorkflowsPage {
  readonly element = h('div', { class: 'workflows' });
  private tasks: TaskRevision[] = [];
  private runs: TaskRun[] = [];
  private history: TaskRevision[] = [];
  private shownRevision: TaskRevision | null = null;
  private editor: TaskEditor | null = null;
  private request = '';
  private error: string | null = null;
  private available: CatalogItem[] = [];
  private chosenSkill = '';
  private skillError: string | null = null;

  constructor(private readonly deps: WorkflowsDeps) {}

  // Reads the tasks and runs again each time the category is opened.
  async refresh(): Promise<void> {
    this.error = null;
    try {
      const [tasks, runs] = await Promise.all([listTasks(this.deps.call), listTaskRuns(this.deps.call)]);
      this.tasks = tasks;
      this.runs = runs;
    } catch (error) {
      this.error = errorText(error);
    }
    this.render();
  }

  private async edit(revision: TaskRevision | null): Promise<void> {
    this.editor = new TaskEditor(this.deps.call, revision);
    this.history = [];
    this.shownRevision = null;
    this.request = '';
    this.skillError = null;
    this.render();
    await this.loadSkills();
    if (revision) await this.loadHistory(revision.taskId);
  }

  private async loadSkills(): Promise<void> {
    try {
      this.available = attachableSkills(readInventory(await this.deps.catalog.send('instruction_catalog')));
      this.chosenSkill = this.available[0]?.id ?? '';
    } catch (error) {
      this.skillError = errorText(error);
    }
    this.render();
  }

  // The catalogue resolves the skill as the task keeps it; the save checks
  // it again.
  private async attachSkill(editor: TaskEditor): Promise<void> {
    if (this.chosenSkill === '') return;
    this.skillError = null;
    try {
      editor.attach(readReference(await this.deps.catalog.send('skill_reference', { id: this.chosenSkill })));
    } catch (error) {
      this.skillError = errorText(error);
    }
    this.render();
  }

  private skillsField(editor: TaskEditor): HTMLElement {
    const attached = editor.skills.map((skill) =>
      listRow({
        title: skill.name,
        meta: [h('code', {}, skill.path)],
        actions: [
          button(
            'Remove',
            () => {
              editor.detach(skill.id);
              this.render();
            },
            { variant: 'ghost', icon: Trash2 },
          ),
        ],
      }),
    );
    const choice = select(
      'Skill to attach',
      this.available.map((item) => [item.id, `${item.name} (${item.scope})`] as const),
      this.chosenSkill,
      (id) => (this.chosenSkill = id),
    );
    return h(
      'div',
      { class: 'field task-skills' },
      h('span', { class: 'field-label' }, 'Skills'),
      attached.length > 0 ? list(attached) : h('p', { class: 'hint' }, 'No skills attached.'),
      this.available.length > 0 && h('div', { class: 'fields-row' }, choice, button('Attach skill', () => void this.attachSkill(editor), { icon: Plus })),
      inlineError(this.skillError),
    );
  }

  private async loadHistory(taskId: string): Promise<void> {
    try {
      this.history = await taskHistory(this.deps.call, taskId);
    } catch (error) {
      this.error = errorText(error);
    }
    this.render();
  }

  private async showRevision(revisionId: string): Promise<void> {
    try {
      this.shownRevision = await taskRevision(this.deps.call, revisionId);
    } catch (error) {
      this.error = errorText(error);
    }
    this.render();
  }

  private async save(asNew: boolean): Promise<void> {
    const editor = this.editor;
    if (!editor) return;
    const pending = asNew ? editor.saveAsNew() : editor.save();
    this.render();
    const saved = await pending;
    if (saved) {
      await this.refresh();
      await this.loadHistory(saved.taskId);
    } else {
      this.render();
    }
  }

  private async reload(): Promise<void> {
    await this.editor?.reloadLatest();
    this.render();
  }

  private async run(start: () => Promise<void>): Promise<void> {
    this.deps.close();
    await start();
    await this.refresh();
  }

  private render(): void {
    const parts = [
      inlineError(this.error),
      this.taskList(),
      this.editor && this.editorView(this.editor),
      this.editor?.base ? this.historyView(this.editor.base) : null,
      this.runList(),
    ];
    this.element.replaceChildren(...parts.filter((part): part is HTMLElement => Boolean(part)));
  }

  private taskList(): HTMLElement {
    const rows = this.tasks.map((task) =>
      listRow({
        title: h(
          'button',
          { type: 'button', class: 'link-button', 'aria-current': this.editor?.base?.taskId === task.taskId ? 'true' : undefined, onclick: () => void this.edit(task) },
          task.config.name,
        ),
        meta: [`${this.agentName(task.config.agent)} · version ${task.version}`],
      }),
    );
    return section(
      {
        title: 'Tasks',
        description: 'A saved task is an agent with its instructions, files and skills, run in a terminal tab whenever you want.',
        actions: [button('New task', () => void this.edit(null), { variant: 'primary', icon: Plus }), button('Refresh', () => void this.refresh(), { variant: 'ghost', icon: RefreshCw })],
      },
      rows.length ? list(rows) : emptyState({ icon: Workflow, text: 'No saved tasks yet.' }),
    );
  }

  private agentName(id: string): string {
    return agentName(this.deps.agents.agents, id);
  }

  private field(label: string, control: HTMLElement): HTMLElement {
    return field(label, control);
  }

  private editorView(editor: TaskEditor): HTMLElement {
    const bind = (key: keyof TaskDraft) => (value: string) => {
      editor.draft[key] = value;
    };
    const agents = AGENTS.includes(editor.draft.agent as (typeof AGENTS)[number]) ? [...AGENTS] : [editor.draft.agent, ...AGENTS];
    const agent = select('Agent', agents.map((id) => [id, this.agentName(id)] as const), editor.draft.agent, bind('agent'));
    const name = textInput('Name', { value: editor.draft.name, onInput: bind('name') });
    const instructions = textArea('Instructions', { rows: 8, value: editor.draft.instructions, onInput: bind('instructions') });
    const files = textArea('Files', { rows: 3, placeholder: 'One project-relative path per line', value: editor.draft.files, onInput: bind('files') });
    const base = editor.base;
    const stale = editor.error !== null && base !== null;
    const request = textArea('Request', { rows: 2, placeholder: 'What this run should do (optional)', value: this.request, onInput: (value) => (this.request = value) });
    return section(
      base ? `${base.config.name} · version ${base.version}` : 'New task',
      this.field('Name', name),
      this.field('Agent', agent),
      this.field('Instructions', instructions),
      this.field('Files', files),
      this.skillsField(editor),
      inlineError(editor.error),
      toolbar(
        button('Save', () => void this.save(false), { variant: 'primary', icon: Save, busy: editor.saving }),
        stale && button('Reload latest revision', () => void this.reload()),
        stale && button('Save as new task', () => void this.save(true)),
      ),
      base &&
        card(
          { class: 'workflows-run' },
          this.field('Request', request),
          toolbar(button(`Run version ${base.version}`, () => void this.run(() => this.deps.launcher.runTask(base.config.name, base.revisionId, this.request)), { icon: Play })),
        ),
    );
  }

  private historyView(base: TaskRevision): HTMLElement {
    const rows = this.history.map((revision) =>
      listRow({
        title: h('button', { type: 'button', class: 'link-button', onclick: () => void this.showRevision(revision.revisionId) }, `Version ${revision.version}`),
        meta: [when(revision.createdAt)],
      }),
    );
    const shown = this.shownRevision?.taskId === base.taskId ? this.shownRevision : null;
    return section(
      'History',
      list(rows),
      shown &&
        card(
          { class: 'workflows-revision' },
          h('h4', { class: 'subsection-title' }, `${shown.config.name} · version ${shown.version} · ${this.agentName(shown.config.agent)}`),
          codeBlock(shown.config.instructions),
          shown.config.files.length > 0 && codeBlock(shown.config.files.join('\n')),
          toolbar(button(`Run version ${shown.version}`, () => void this.run(() => this.deps.launcher.runTask(shown.config.name, shown.revisionId, this.request)), { icon: Play })),
        ),
    );
  }

  private runList(): HTMLElement {
    const rows = this.runs.map((run) => {
      const native = run.nativeSession;
      return listRow({
        class: 'workflows-run-row',
        title: `${run.revision.config.name} · version ${run.revision.version}`,
        meta: [`${when(run.createdAt)} · ${runStatusText(run)}`, run.request !== '' && `Request: ${run.request}`, native && `${this.agentName(native.agent)} session ${native.id}`, run.bindingError],
        actions: [native && button('Resume', () => void this.run(() => this.deps.launcher.resumeRun(run.revision.config.name, run.id)), { icon: Play })],
      });
    });
    return section('Runs', rows.length ? list(rows) : h('p', { class: 'hint' }, 'No runs yet.'));
  }
}
