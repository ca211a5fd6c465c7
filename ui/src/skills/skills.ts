// The Skills settings category's state: the catalogue of the window's
// project, one item open in the editor, the form for a new rule or skill,
// and a skill bundle's review and import.
//
// A save passes the text the editing began from; when the file changed on
// disk the program refuses it and the edits stay open until the user
// reloads the disk version.
import { errorText } from '../bridge';
import { Observable } from '../views/observable';
import type { CatalogClient } from './client';
import {
  readDocument,
  readInventory,
  readPath,
  readReview,
  type BundleReview,
  type CatalogDocument,
  type CreateRequest,
  type Inventory,
} from './records';

export interface Editor {
  document: CatalogDocument;
  // The text as typed, and the disk text the editing began from.
  draft: string;
  expected: string;
  saving: boolean;
  saved: boolean;
  error: string | null;
}

export interface BundleImport {
  directory: string;
  review: BundleReview | null;
  provider: string;
  scope: 'project' | 'user';
  busy: boolean;
  error: string | null;
  // The new SKILL.md's path once imported.
  imported: string | null;
}

export function skillTemplate(name: string): string {
  return `---\nname: ${name}\ndescription: \n---\n`;
}

const NEW_REQUEST: CreateRequest = { kind: 'skill', provider: 'claude', scope: 'project', name: '', content: skillTemplate('') };
const NO_BUNDLE: BundleImport = { directory: '', review: null, provider: 'claude', scope: 'project', busy: false, error: null, imported: null };

export class Skills extends Observable {
  inventory: Inventory | null = null;
  listError: string | null = null;
  loading = false;
  editor: Editor | null = null;
  openError: string | null = null;
  request: CreateRequest = { ...NEW_REQUEST };
  createError: string | null = null;
  created: string | null = null;
  bundle: BundleImport = { ...NO_BUNDLE };

  constructor(
    private readonly client: CatalogClient,
    // The open dialog for a folder; null when cancelled.
    private readonly chooseFolder: () => Promise<string | null>,
  ) {
    super();
  }

  async refresh(): Promise<void> {
    this.loading = true;
    this.changed();
    try {
      this.inventory = readInventory(await this.client.send('instruction_catalog'));
      this.listError = null;
    } catch (error) {
      this.listError = errorText(error);
    }
    this.loading = false;
    this.changed();
  }

  // Opens the item with its current disk text; edits of another item are
  // dropped.
  async open(id: string): Promise<void> {
    this.openError = null;
    try {
      const document = readDocument(await this.client.send('instruction_document', { id }));
      this.editor = { document, draft: document.content, expected: document.content, saving: false, saved: false, error: null };
    } catch (error) {
      this.openError = errorText(error);
    }
    this.changed();
  }

  close(): void {
    this.editor = null;
    this.changed();
  }

  // Typed into the editor; the page is not redrawn so the field keeps its
  // focus.
  edit(text: string): void {
    if (!this.editor) return;
    this.editor.draft = text;
    this.editor.saved = false;
  }

  get dirty(): boolean {
    return this.editor !== null && this.editor.draft !== this.editor.expected;
  }

  async save(): Promise<void> {
    const editor = this.editor;
    if (!editor || editor.document.item.readOnly !== null) return;
    const content = editor.draft;
    editor.saving = true;
    editor.error = null;
    this.changed();
    try {
      await this.client.send('save_instruction', { id: editor.document.item.id, content, expectedContent: editor.expected });
      editor.expected = content;
      editor.saved = true;
    } catch (error) {
      editor.error = errorText(error);
    }
    editor.saving = false;
    this.changed();
    if (editor.saved) await this.refresh();
  }

  // Drops the edits for what the file holds now.
  async reloadFromDisk(): Promise<void> {
    if (this.editor) await this.open(this.editor.document.item.id);
  }

  setRequest(update: Partial<CreateRequest>): void {
    const before = this.request;
    const next = { ...before, ...update };
    // The front matter follows the name until the user changes it.
    if (update.name !== undefined && next.kind === 'skill' && before.content === skillTemplate(before.name)) {
      next.content = skillTemplate(next.name);
    }
    this.request = next;
    this.created = null;
    this.createError = null;
  }

  // After a choice that changes the form's fields.
  redraw(): void {
    this.changed();
  }

  async create(): Promise<void> {
    this.createError = null;
    this.created = null;
    try {
      this.created = readPath(await this.client.send('create_instruction', { request: { ...this.request } }));
      this.request = { ...NEW_REQUEST, kind: this.request.kind, provider: this.request.provider, scope: this.request.scope };
    } catch (error) {
      this.createError = errorText(error);
    }
    this.changed();
    if (this.created !== null) {
      await this.refresh();
      await this.open(this.created);
    }
  }

  async chooseBundle(): Promise<void> {
    let directory: string | null;
    try {
      directory = await this.chooseFolder();
    } catch (error) {
      this.bundle = { ...this.bundle, error: errorText(error) };
      this.changed();
      return;
    }
    if (directory !== null) await this.reviewBundle(directory);
  }

  async reviewBundle(directory: string): Promise<void> {
    this.bundle = { ...this.bundle, directory, review: null, busy: true, error: null, imported: null };
    this.changed();
    try {
      this.bundle.review = readReview(await this.client.send('review_skill_import', { directory }));
    } catch (error) {
      this.bundle.error = errorText(error);
    }
    this.bundle.busy = false;
    this.changed();
  }

  setBundleTarget(update: Partial<Pick<BundleImport, 'provider' | 'scope'>>): void {
    this.bundle = { ...this.bundle, ...update };
    this.changed();
  }

  // Imports exactly what was reviewed: a bundle changed since is refused by
  // the program.
  async importBundle(): Promise<void> {
    const { directory, review, provider, scope } = this.bundle;
    if (!review) return;
    this.bundle = { ...this.bundle, busy: true, error: null };
    this.changed();
    try {
      const path = readPath(await this.client.send('import_skill_bundle', { directory, provider, scope, fingerprint: review.fingerprint }));
      this.bundle = { ...NO_BUNDLE, provider, scope, imported: path };
    } catch (error) {
      this.bundle = { ...this.bundle, busy: false, error: errorText(error) };
    }
    this.changed();
    if (this.bundle.imported !== null) await this.refresh();
  }
}
