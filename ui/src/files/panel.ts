// The files panel: the project's folders, the open files in editor tabs,
// quick open and the content search. Loaded with CodeMirror the first time
// the panel is wanted.
import { errorText } from '../bridge';
import type { CloseCheck } from '../close';
import { h } from '../dom';
import { button, FoldingToolbar, iconButton, segmented } from '../kit';
import { FileCode } from '../kit/icons';
import { SearchGenerations } from '../machine/generation';
import { Documents, NO_PROJECT, isDirty, movedPath, type OpenDocument } from './documents';
import { CodeEditor } from './editor';
import { rankPaths } from './finding';
import { joinPath, parentOf, readListing, readSearch, type FileEntry, type Machine, type SearchMatch } from './machine';
import { FileOperations } from './operations';

// Questions the panel asks the user.
export interface Ask {
  text(question: string, initial?: string): string | null;
  confirm(question: string): boolean;
}

export const windowAsk: Ask = {
  text: (question, initial) => window.prompt(question, initial),
  confirm: (question) => window.confirm(question),
};

export interface FilesDeps {
  machine: Machine;
  projectFolder: () => string | null;
  notify: (text: string) => void;
  // Registers the check that runs before the window closes.
  addCloseCheck: (check: CloseCheck) => () => void;
  ask?: Ask;
}

const SEARCH_CANCELLED = 'Search cancelled';
const SEARCH_DELAY_MS = 150;

type Mode = 'files' | 'search';

export class FilesPanel {
  readonly element: HTMLElement;
  readonly documents: Documents;
  private readonly editor: CodeEditor;
  private readonly ask: Ask;
  private readonly generations = new SearchGenerations();
  private readonly tree = h('div', { class: 'files-tree', role: 'tree' });
  private readonly tabs = h('div', { class: 'files-tabs', role: 'tablist' });
  private readonly banner = h('div', { class: 'files-banner' });
  private readonly searchBox = h('div', { class: 'files-search' });
  private readonly quickOpenBox = h('div', { class: 'files-quick-open', hidden: true });
  private readonly side = h('div', { class: 'files-side' });
  // The column's modes and actions in one row, even beside an open file:
  // what has no room waits in the row's menu.
  private readonly modes = new FoldingToolbar('More file actions', { class: 'files-modes' });
  private readonly openFile = iconButton(FileCode, 'Open file… (cmd-p)', () => this.quickOpen());
  private readonly newFolderButton = button('New folder', () => void this.newFolder(''), { variant: 'ghost' });
  private readonly refresh = button('Refresh', () => void this.renderTree(), { variant: 'ghost' });
  private readonly main: HTMLElement;
  private readonly expanded = new Set<string>(['']);
  private mode: Mode = 'files';
  private releaseCloseCheck: (() => void) | null = null;
  private treeProject: string | null = null;

  constructor(private readonly deps: FilesDeps) {
    this.ask = deps.ask ?? windowAsk;
    this.documents = new Documents(deps.machine, deps.projectFolder);
    this.editor = new CodeEditor((path, text) => this.documents.edit(path, text));
    this.main = h('div', { class: 'files-main' }, this.tabs, this.banner, h('div', { class: 'files-editor-box' }, this.editor.element));
    this.element = h(
      'section',
      { class: 'files-panel', 'aria-label': 'Files' },
      h('div', { class: 'files-column' }, this.modes.element, this.side),
      this.main,
      this.quickOpenBox,
    );
    this.buildSearch();
    this.documents.onChange(() => this.render());
    this.setMode('files');
    this.render();
  }

  get hasTabs(): boolean {
    return this.documents.open.length > 0;
  }

  shown(): void {
    const project = this.deps.projectFolder();
    if (project !== this.treeProject) {
      this.treeProject = project;
      this.expanded.clear();
      this.expanded.add('');
    }
    if (this.mode === 'files') void this.renderTree();
  }

  async open(path: string, at?: { line: number; column: number; length: number }): Promise<void> {
    try {
      await this.documents.show(path);
      if (at) this.editor.reveal(at.line, at.column, at.length);
      else this.editor.focus();
    } catch (error) {
      this.deps.notify(errorText(error));
    }
  }

  // "Save file": a read-only file says why instead; a conflict shows its
  // two ways out above the editor.
  async save(): Promise<void> {
    const document = this.documents.current;
    if (!document) return;
    try {
      const outcome = await this.documents.save(document.path);
      if (outcome === 'readOnly' && document.readOnly !== null) this.deps.notify(document.readOnly);
    } catch (error) {
      this.deps.notify(errorText(error));
    }
  }

  // "Close file": unsaved edits are given up only when the user says so.
  closeTab(path = this.documents.active): void {
    if (path === null) return;
    const document = this.documents.find(path);
    if (!document) return;
    if (isDirty(document) && !this.ask.confirm(`Close ${path} without saving your changes?`)) return;
    this.editor.forget(path);
    this.documents.close(path);
  }

  quickOpen(): void {
    const project = this.deps.projectFolder();
    if (project === null) {
      this.deps.notify(NO_PROJECT);
      return;
    }
    const input = h('input', { type: 'text', class: 'input', placeholder: 'Open file…', 'aria-label': 'Open file' });
    const list = h('ol', { class: 'files-results' });
    let shown: string[] = [];
    const close = () => {
      this.quickOpenBox.hidden = true;
      this.quickOpenBox.replaceChildren();
    };
    const choose = (path: string | undefined) => {
      if (path === undefined) return;
      close();
      void this.open(path);
    };
    const run = this.debounced(async () => {
      const query = input.value;
      const results = await this.search(project, query, false);
      if (results === null) return;
      shown = rankPaths(
        results.matches.map((match) => match.path),
        query,
      ).slice(0, 50);
      list.replaceChildren(...shown.map((path) => h('li', {}, h('button', { type: 'button', class: 'btn btn-ghost', onclick: () => choose(path) }, path))));
    });
    input.addEventListener('input', run);
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') choose(shown[0]);
      if (event.key === 'Escape') close();
    });
    this.quickOpenBox.replaceChildren(input, list);
    this.quickOpenBox.hidden = false;
    input.focus();
  }

  showSearch(): void {
    this.setMode('search');
    this.searchBox.querySelector('input')?.focus();
  }

  private setMode(mode: Mode): void {
    this.mode = mode;
    const choosing = this.modes.element.contains(document.activeElement);
    const modes = segmented<Mode>('Files or search', [['files', 'Files'], ['search', 'Search']], mode, (chosen) => this.setMode(chosen));
    this.modes.setItems(mode === 'files' ? [modes, this.openFile, this.newFolderButton, this.refresh] : [modes, this.openFile]);
    if (choosing) modes.querySelector<HTMLElement>('[aria-pressed=true]')?.focus();
    if (mode === 'files') {
      this.side.replaceChildren(this.tree);
      void this.renderTree();
    } else {
      this.side.replaceChildren(this.searchBox);
    }
  }

  private async renderTree(): Promise<void> {
    const project = this.deps.projectFolder();
    if (project === null) {
      this.tree.replaceChildren(h('p', { class: 'hint' }, NO_PROJECT));
      return;
    }
    const rows = await this.folderRows(project, '', 0);
    this.tree.replaceChildren(...rows);
  }

  private async folderRows(project: string, folder: string, depth: number): Promise<HTMLElement[]> {
    let entries: FileEntry[];
    let truncated = false;
    try {
      const listing = readListing(await this.deps.machine.request('files.list', { path: folder, show_hidden: false }, { projectRoot: project }));
      entries = listing.entries;
      truncated = listing.truncated;
    } catch (error) {
      return [h('p', { class: 'inline-error', role: 'alert' }, errorText(error))];
    }
    const rows: HTMLElement[] = [];
    for (const entry of entries) {
      rows.push(this.entryRow(project, entry, depth));
      if (entry.isDirectory && this.expanded.has(entry.path)) rows.push(...(await this.folderRows(project, entry.path, depth + 1)));
    }
    if (truncated) rows.push(h('p', { class: 'hint' }, 'Only the first 2000 entries are shown.'));
    return rows;
  }

  private entryRow(project: string, entry: FileEntry, depth: number): HTMLElement {
    const operations = new FileOperations(this.deps.machine, project);
    const label = entry.isDirectory ? `${this.expanded.has(entry.path) ? '▾' : '▸'} ${entry.name}` : entry.name;
    const open = () => {
      if (!entry.accessible) return;
      if (!entry.isDirectory) {
        void this.open(entry.path);
        return;
      }
      if (this.expanded.has(entry.path)) this.expanded.delete(entry.path);
      else this.expanded.add(entry.path);
      void this.renderTree();
    };
    const action = (title: string, run: () => Promise<void>) =>
      h('button', { type: 'button', class: 'btn btn-ghost', onclick: () => void this.attempt(run) }, title);
    const actions = h(
      'span',
      { class: 'files-entry-actions' },
      entry.isDirectory && action('New folder', () => this.newFolder(entry.path)),
      action('Rename', () => this.rename(operations, entry)),
      action('Move to Trash', () => this.trash(operations, entry)),
      action('Show in File Manager', () => operations.reveal(entry.path)),
    );
    return h(
      'div',
      { class: 'files-entry', role: 'treeitem', style: `padding-left: ${depth * 14 + 4}px` },
      h('button', { type: 'button', class: 'btn btn-ghost files-entry-name', disabled: !entry.accessible, onclick: open }, label),
      actions,
    );
  }

  private async attempt(run: () => Promise<void>): Promise<void> {
    try {
      await run();
    } catch (error) {
      this.deps.notify(errorText(error));
    }
    await this.renderTree();
  }

  private async newFolder(parent: string): Promise<void> {
    const project = this.deps.projectFolder();
    if (project === null) return;
    const name = this.ask.text('Name of the new folder')?.trim();
    if (!name) return;
    await this.attempt(async () => {
      await new FileOperations(this.deps.machine, project).createFolder(joinPath(parent, name));
      this.expanded.add(parent);
    });
  }

  private async rename(operations: FileOperations, entry: FileEntry): Promise<void> {
    const destination = this.ask.text(`Rename or move ${entry.path} to`, entry.path)?.trim();
    if (!destination || destination === entry.path) return;
    await operations.rename(entry.path, destination);
    for (const document of this.documents.open) {
      const moved = movedPath(document.path, entry.path, destination);
      if (moved !== null) this.editor.rename(document.path, moved);
    }
    this.documents.moved(entry.path, destination);
  }

  private async trash(operations: FileOperations, entry: FileEntry): Promise<void> {
    if (!this.ask.confirm(`Move ${entry.path} to the Trash?`)) return;
    await operations.trash(entry.path);
    // Tabs of what went to the Trash close, unless they hold edits.
    for (const document of [...this.documents.open]) {
      if (movedPath(document.path, entry.path, entry.path) !== null && !isDirty(document)) {
        this.editor.forget(document.path);
        this.documents.close(document.path);
      }
    }
  }

  private buildSearch(): void {
    const input = h('input', { type: 'text', class: 'input', placeholder: 'Search in files', 'aria-label': 'Search in files' });
    const exact = h('input', { type: 'checkbox', class: 'check-input', 'aria-label': 'Match case' });
    const status = h('p', { class: 'hint' });
    const list = h('ol', { class: 'files-results' });
    const run = this.debounced(async () => {
      const project = this.deps.projectFolder();
      if (project === null) {
        status.textContent = NO_PROJECT;
        return;
      }
      const query = input.value;
      if (query.trim() === '') {
        list.replaceChildren();
        status.textContent = '';
        return;
      }
      status.textContent = 'Searching…';
      const results = await this.search(project, query, true, exact.checked);
      if (results === null) return;
      status.textContent = `${results.matches.length} ${results.matches.length === 1 ? 'match' : 'matches'}${results.truncated ? ' (search stopped at its limits)' : ''}`;
      list.replaceChildren(...results.matches.map((match) => this.matchRow(match, query.length)));
    }, status);
    input.addEventListener('input', run);
    exact.addEventListener('change', run);
    this.searchBox.append(input, h('label', { class: 'files-case' }, exact, ' Match case'), status, list);
  }

  private matchRow(match: SearchMatch, length: number): HTMLElement {
    const where = match.line === null ? match.path : `${match.path}:${match.line}:${match.column ?? 1}`;
    const at = match.line === null ? undefined : { line: match.line, column: match.column ?? 1, length };
    return h(
      'li',
      {},
      h(
        'button',
        { type: 'button', class: 'btn btn-ghost files-match', onclick: () => void this.open(match.path, at) },
        h('span', { class: 'files-match-where' }, where),
        h('span', { class: 'files-match-text' }, match.text),
      ),
    );
  }

  // A search that a newer one replaced answers "Search cancelled"; only the
  // newest search's answer is shown, so null means "show nothing".
  private async search(project: string, query: string, content: boolean, caseSensitive = false) {
    const generation = this.generations.next(project, content);
    const params = { query, content, case_sensitive: caseSensitive, generation, client: this.generations.client };
    try {
      const results = readSearch(await this.deps.machine.request('files.search', params, { projectRoot: project }));
      return this.generations.isLatest(project, content, generation) ? results : null;
    } catch (error) {
      const message = errorText(error);
      if (message !== SEARCH_CANCELLED && this.generations.isLatest(project, content, generation)) this.deps.notify(message);
      return null;
    }
  }

  private debounced(run: () => Promise<void>, status?: HTMLElement): () => void {
    let timer: ReturnType<typeof setTimeout> | undefined;
    return () => {
      clearTimeout(timer);
      timer = setTimeout(() => {
        run().catch((error) => {
          if (status) status.textContent = errorText(error);
        });
      }, SEARCH_DELAY_MS);
    };
  }

  private render(): void {
    const { open, active } = this.documents;
    this.tabs.replaceChildren(...open.map((document) => this.tab(document, document.path === active)));
    const current = this.documents.current;
    if (current) this.editor.show(current.path, current.text, current.readOnly !== null);
    else this.editor.clear();
    // Without an open file the list takes the whole panel.
    this.main.hidden = current === undefined;
    this.element.classList.toggle('files-editing', current !== undefined);
    this.banner.replaceChildren(...(current ? this.banners(current) : []));
    this.syncCloseCheck();
  }

  private tab(document: OpenDocument, selected: boolean): HTMLElement {
    const name = document.path.slice(document.path.lastIndexOf('/') + 1);
    return h(
      'div',
      { class: 'files-tab', role: 'tab', 'aria-selected': String(selected), title: document.path },
      h('button', { type: 'button', class: 'btn btn-ghost', onclick: () => this.documents.activate(document.path) }, isDirty(document) ? `● ${name}` : name),
      h('button', { type: 'button', class: 'btn btn-ghost', title: 'Close file', onclick: () => this.closeTab(document.path) }, '×'),
    );
  }

  private banners(document: OpenDocument): HTMLElement[] {
    const banners: HTMLElement[] = [];
    if (document.readOnly !== null) banners.push(h('p', { class: 'files-read-only' }, document.readOnly));
    if (document.conflict !== null) {
      banners.push(
        h(
          'div',
          { class: 'files-conflict', role: 'alert' },
          h('p', {}, document.conflict),
          h('button', { type: 'button', class: 'btn btn-secondary', onclick: () => void this.reload(document) }, 'Reload from disk'),
          h('button', { type: 'button', class: 'btn btn-primary', onclick: () => void this.saveAsNew(document) }, 'Save as new file…'),
        ),
      );
    }
    return banners;
  }

  private async reload(document: OpenDocument): Promise<void> {
    if (isDirty(document) && !this.ask.confirm(`Replace your changes to ${document.path} with the version on disk?`)) return;
    try {
      await this.documents.reload(document.path);
    } catch (error) {
      this.deps.notify(errorText(error));
    }
  }

  private async saveAsNew(document: OpenDocument): Promise<void> {
    const name = document.path.slice(document.path.lastIndexOf('/') + 1);
    const dot = name.lastIndexOf('.');
    const suggestion = joinPath(parentOf(document.path), dot > 0 ? `${name.slice(0, dot)} copy${name.slice(dot)}` : `${name} copy`);
    const path = this.ask.text('Save your edits as a new file at', suggestion)?.trim();
    if (!path) return;
    try {
      await this.documents.saveAsNew(document.path, path);
      await this.renderTree();
    } catch (error) {
      this.deps.notify(errorText(error));
    }
  }

  // The window asks before closing only while a file holds unsaved edits.
  private syncCloseCheck(): void {
    const unsaved = this.documents.unsaved.length > 0;
    if (unsaved && !this.releaseCloseCheck) {
      this.releaseCloseCheck = this.deps.addCloseCheck(() => {
        const count = this.documents.unsaved.length;
        if (count === 0) return true;
        return this.ask.confirm(count === 1 ? 'A file has unsaved changes. Close anyway?' : `${count} files have unsaved changes. Close anyway?`);
      });
    } else if (!unsaved && this.releaseCloseCheck) {
      this.releaseCloseCheck();
      this.releaseCloseCheck = null;
    }
  }
}
