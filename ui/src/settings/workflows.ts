// The Workflows category: the project's saved tasks, the editor of one, its
// history and the project's runs. A run opens its tab in the terminal panel.
import { errorText } from '../bridge';
import type { Call } from '../contract/call';
import { h } from '../dom';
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
}

function when(millis: number): string {
  return new Date(millis).toLocaleString();
}

function section(title: string, ...children: Array<Node | null | false>): HTMLElement {
  return h('section', { class: 'workflows-section' }, h('h3', {}, title), ...children);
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
      h(
        'li',
        {},
        h('span', {}, skill.name),
        ' ',
        h('code', { class: 'hint' }, skill.path),
        ' ',
        h('button', { type: 'button', class: 'quiet', onclick: () => { editor.detach(skill.id); this.render(); } }, 'Remove'),
      ),
    );
    const choice = h(
      'select',
      { 'aria-label': 'Skill to attach', onchange: (event: Event) => (this.chosenSkill = (event.target as HTMLSelectElement).value) },
      ...this.available.map((item) => h('option', { value: item.id, selected: item.id === this.chosenSkill }, `${item.name} (${item.scope})`)),
    );
    return h(
      'div',
      { class: 'field task-skills' },
      h('span', {}, 'Skills'),
      attached.length > 0 ? h('ul', { class: 'workflows-list' }, ...attached) : h('span', { class: 'hint' }, 'No skills attached.'),
      this.available.length > 0 &&
        h('div', { class: 'workflows-bar' }, choice, h('button', { type: 'button', onclick: () => void this.attachSkill(editor) }, 'Attach skill')),
      this.skillError !== null && h('p', { class: 'error', role: 'alert' }, this.skillError),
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
      h(
        'div',
        { class: 'workflows-bar' },
        h('button', { type: 'button', onclick: () => void this.edit(null) }, 'New task'),
        h('button', { type: 'button', class: 'quiet', onclick: () => void this.refresh() }, 'Refresh'),
      ),
      this.error !== null && h('p', { class: 'error', role: 'alert' }, this.error),
      this.taskList(),
      this.editor && this.editorView(this.editor),
      this.editor?.base ? this.historyView(this.editor.base) : null,
      this.runList(),
    ];
    this.element.replaceChildren(...parts.filter((part): part is HTMLElement => Boolean(part)));
  }

  private taskList(): HTMLElement {
    const rows = this.tasks.map((task) =>
      h(
        'li',
        {},
        h(
          'button',
          { type: 'button', class: 'quiet', 'aria-current': this.editor?.base?.taskId === task.taskId ? 'true' : undefined, onclick: () => void this.edit(task) },
          task.config.name,
        ),
        h('span', { class: 'hint' }, `${task.config.agent} · version ${task.version}`),
      ),
    );
    return section('Tasks', rows.length ? h('ul', { class: 'workflows-list' }, ...rows) : h('p', { class: 'hint' }, 'No saved tasks yet.'));
  }

  private field(label: string, control: HTMLElement): HTMLElement {
    return h('label', { class: 'field' }, h('span', {}, label), control);
  }

  private editorView(editor: TaskEditor): HTMLElement {
    const bind = (key: keyof TaskDraft) => (event: Event) => {
      editor.draft[key] = (event.target as HTMLInputElement).value;
    };
    const agents = AGENTS.includes(editor.draft.agent as (typeof AGENTS)[number]) ? [...AGENTS] : [editor.draft.agent, ...AGENTS];
    const agent = h('select', { oninput: bind('agent') }, ...agents.map((id) => h('option', { value: id, selected: id === editor.draft.agent }, id)));
    const name = h('input', { type: 'text', oninput: bind('name') });
    name.value = editor.draft.name;
    const instructions = h('textarea', { rows: 8, oninput: bind('instructions') });
    instructions.value = editor.draft.instructions;
    const files = h('textarea', { rows: 3, placeholder: 'One project-relative path per line', oninput: bind('files') });
    files.value = editor.draft.files;
    const base = editor.base;
    const stale = editor.error !== null && base !== null;
    const request = h('textarea', { rows: 2, placeholder: 'What this run should do (optional)', oninput: (event: Event) => (this.request = (event.target as HTMLTextAreaElement).value) });
    request.value = this.request;
    return section(
      base ? `${base.config.name} · version ${base.version}` : 'New task',
      this.field('Name', name),
      this.field('Agent', agent),
      this.field('Instructions', instructions),
      this.field('Files', files),
      this.skillsField(editor),
      editor.error !== null && h('p', { class: 'error', role: 'alert' }, editor.error),
      h(
        'div',
        { class: 'workflows-bar' },
        h('button', { type: 'button', class: 'primary', disabled: editor.saving, onclick: () => void this.save(false) }, 'Save'),
        stale && h('button', { type: 'button', onclick: () => void this.reload() }, 'Reload latest revision'),
        stale && h('button', { type: 'button', onclick: () => void this.save(true) }, 'Save as new task'),
      ),
      base &&
        h(
          'div',
          { class: 'workflows-run' },
          this.field('Request', request),
          h(
            'button',
            { type: 'button', onclick: () => void this.run(() => this.deps.launcher.runTask(base.config.name, base.revisionId, this.request)) },
            `Run version ${base.version}`,
          ),
        ),
    );
  }

  private historyView(base: TaskRevision): HTMLElement {
    const rows = this.history.map((revision) =>
      h(
        'li',
        {},
        h('button', { type: 'button', class: 'quiet', onclick: () => void this.showRevision(revision.revisionId) }, `Version ${revision.version}`),
        h('span', { class: 'hint' }, when(revision.createdAt)),
      ),
    );
    const shown = this.shownRevision?.taskId === base.taskId ? this.shownRevision : null;
    return section(
      'History',
      h('ul', { class: 'workflows-list' }, ...rows),
      shown &&
        h(
          'div',
          { class: 'workflows-revision' },
          h('div', { class: 'setting-label' }, `${shown.config.name} · version ${shown.version} · ${shown.config.agent}`),
          h('pre', {}, shown.config.instructions),
          shown.config.files.length > 0 && h('pre', {}, shown.config.files.join('\n')),
          h(
            'button',
            { type: 'button', onclick: () => void this.run(() => this.deps.launcher.runTask(shown.config.name, shown.revisionId, this.request)) },
            `Run version ${shown.version}`,
          ),
        ),
    );
  }

  private runList(): HTMLElement {
    const rows = this.runs.map((run) => {
      const native = run.nativeSession;
      return h(
        'li',
        { class: 'workflows-run-row' },
        h('div', { class: 'setting-label' }, `${run.revision.config.name} · version ${run.revision.version}`),
        h('div', { class: 'hint' }, `${when(run.createdAt)} · ${runStatusText(run)}`),
        run.request !== '' && h('div', { class: 'hint' }, `Request: ${run.request}`),
        native && h('div', { class: 'hint' }, `${native.agent} session ${native.id}`),
        run.bindingError !== null && h('div', { class: 'hint' }, run.bindingError),
        native &&
          h(
            'button',
            { type: 'button', onclick: () => void this.run(() => this.deps.launcher.resumeRun(run.revision.config.name, run.id)) },
            'Resume',
          ),
      );
    });
    return section('Runs', rows.length ? h('ul', { class: 'workflows-list' }, ...rows) : h('p', { class: 'hint' }, 'No runs yet.'));
  }
}
