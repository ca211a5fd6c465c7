// The files panel's open documents. A document remembers the text it was
// loaded with; saving sends that text as `expected_content`, so the endpoint
// refuses to overwrite a file that changed on disk in the meantime. Such a
// conflict keeps the edits open and offers two ways out: reload the disk
// version, or save the edits as a new file.
import { errorText } from '../bridge';
import { Observable } from '../views/observable';
import { readDocument, type FileDocument, type Machine } from './machine';

export interface OpenDocument {
  path: string;
  // The text last read from disk (or written there by a save).
  loaded: string;
  // The editor's text.
  text: string;
  readOnly: string | null;
  // Why the last save was refused because the file changed on disk.
  conflict: string | null;
  saving: boolean;
}

export type SaveOutcome = 'saved' | 'readOnly' | 'conflict' | 'busy';

export const NO_PROJECT = 'Choose a project first';

// The save refusals that mean the disk no longer holds the loaded text.
export function isConflict(message: string): boolean {
  return message.startsWith('file changed') || message.startsWith('file location changed');
}

export function isDirty(document: OpenDocument): boolean {
  return document.text !== document.loaded;
}

export class Documents extends Observable {
  readonly open: OpenDocument[] = [];
  active: string | null = null;

  constructor(
    private readonly machine: Machine,
    private readonly projectRoot: () => string | null,
  ) {
    super();
  }

  find(path: string): OpenDocument | undefined {
    return this.open.find((document) => document.path === path);
  }

  get current(): OpenDocument | undefined {
    return this.active === null ? undefined : this.find(this.active);
  }

  get unsaved(): OpenDocument[] {
    return this.open.filter(isDirty);
  }

  // Opens a file in a tab, or shows its tab when it is open already.
  async show(path: string): Promise<OpenDocument> {
    let document = this.find(path);
    if (!document) {
      const read = await this.read(path);
      document = this.find(path);
      if (!document) {
        document = { path, loaded: read.content, text: read.content, readOnly: read.readOnly, conflict: null, saving: false };
        this.open.push(document);
      }
    }
    this.active = path;
    this.changed();
    return document;
  }

  activate(path: string): void {
    if (!this.find(path)) return;
    this.active = path;
    this.changed();
  }

  edit(path: string, text: string): void {
    const document = this.find(path);
    if (!document || document.text === text) return;
    const wasDirty = isDirty(document);
    document.text = text;
    if (wasDirty !== isDirty(document)) this.changed();
  }

  // Saves the editor's text over the text it was loaded with. Failures other
  // than a conflict reject with the endpoint's sentence.
  async save(path: string): Promise<SaveOutcome> {
    const document = this.find(path);
    if (!document) return 'busy';
    if (document.readOnly !== null) return 'readOnly';
    if (document.saving) return 'busy';
    const content = document.text;
    document.saving = true;
    this.changed();
    try {
      const saved = await this.request('files.save', { path, content, expected_content: document.loaded });
      this.loadedFrom(document, readDocument(saved));
      document.conflict = null;
      return 'saved';
    } catch (error) {
      const message = errorText(error);
      if (!isConflict(message)) throw error;
      document.conflict = message;
      return 'conflict';
    } finally {
      document.saving = false;
      this.changed();
    }
  }

  // The first way out of a conflict: the disk version replaces the edits.
  async reload(path: string): Promise<void> {
    const document = this.find(path);
    if (!document) return;
    const read = await this.read(path);
    document.text = read.content;
    this.loadedFrom(document, read);
    document.conflict = null;
    this.changed();
  }

  // The other way out: the edits go to a new file, which opens in its own
  // tab; the conflicting tab then shows the disk version. The endpoint
  // refuses a name that exists already.
  async saveAsNew(path: string, newPath: string): Promise<void> {
    const document = this.find(path);
    if (!document) return;
    const saved = readDocument(await this.request('files.save', { path: newPath, content: document.text }));
    this.open.push({ path: newPath, loaded: saved.content, text: saved.content, readOnly: saved.readOnly, conflict: null, saving: false });
    this.active = newPath;
    try {
      await this.reload(path);
    } finally {
      this.changed();
    }
  }

  close(path: string): void {
    const index = this.open.findIndex((document) => document.path === path);
    if (index < 0) return;
    this.open.splice(index, 1);
    if (this.active === path) this.active = this.open[Math.min(index, this.open.length - 1)]?.path ?? null;
    this.changed();
  }

  // Tabs follow a rename made in the file tree: the entry itself or
  // anything below it.
  moved(from: string, to: string): void {
    for (const document of this.open) {
      const moved = movedPath(document.path, from, to);
      if (moved === null) continue;
      if (this.active === document.path) this.active = moved;
      document.path = moved;
    }
    this.changed();
  }

  private loadedFrom(document: OpenDocument, read: FileDocument): void {
    document.loaded = read.content;
    document.readOnly = read.readOnly;
  }

  private async read(path: string): Promise<FileDocument> {
    return readDocument(await this.request('files.read', { path }));
  }

  private request(method: string, params: Record<string, unknown>): Promise<unknown> {
    const projectRoot = this.projectRoot();
    if (projectRoot === null) return Promise.reject(new Error(NO_PROJECT));
    return this.machine.request(method, params, { projectRoot });
  }
}

export function movedPath(path: string, from: string, to: string): string | null {
  if (path === from) return to;
  return path.startsWith(`${from}/`) ? to + path.slice(from.length) : null;
}
