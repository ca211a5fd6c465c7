// The page of the "skills" settings category: the catalogue grouped by
// scope, the editor of one item, a new rule or skill, and a skill bundle's
// review and import.
import { h } from '../dom';
import { present } from '../views/parts';
import { badge, button as kitButton, emptyState, field, inlineError, list, listRow, progress, section, select as kitSelect, statusLine, textArea, textInput, toolbar, type ButtonOptions } from '../kit';
import { FolderOpen, Plus, RefreshCw, Save, Sparkles, Upload } from '../kit/icons';
import { CREATE_PROVIDERS, groupByScope, sizeText, type CatalogItem, type Scope } from './records';
import type { Editor, Skills } from './skills';

const SCOPE_TITLES: Record<Scope, string> = {
  project: 'Project',
  inherited: 'Inherited from parent folders',
  user: 'User',
  'plugin cache': 'Plugin cache',
  'plugin package': 'Plugin packages',
};

function button(label: string, run: () => void, options: ButtonOptions = {}): HTMLElement {
  return kitButton(label, run, options);
}

const bar = toolbar;

function select(label: string, choices: readonly string[], current: string, pick: (value: string) => void): HTMLSelectElement {
  return kitSelect(label, choices.map((choice) => [choice, choice] as const), current, pick);
}

function itemRow(model: Skills, item: CatalogItem): HTMLElement {
  const current = model.editor?.document.item.id === item.id;
  return listRow({
    class: 'skills-item',
    attrs: { 'data-id': item.id },
    title: [
      h('button', { type: 'button', class: 'link-button', 'aria-current': current ? 'true' : undefined, onclick: () => void model.open(item.id) }, item.name === '' ? item.path : item.name),
      badge(item.kind),
      item.duplicate && badge('duplicate name', 'warning'),
    ],
    meta: [
      `${item.providers.join(', ')} · ${item.origin}`,
      item.description,
      item.compatibility !== '' && `Compatibility: ${item.compatibility}`,
      item.readOnly,
    ],
    body: [inlineError(item.diagnostic)],
  });
}

function catalogPart(model: Skills): HTMLElement {
  const inventory = model.inventory;
  const groups = inventory ? groupByScope(inventory.items) : [];
  return section(
    {
      title: 'Instructions and skills',
      description: 'The instruction files, rules and skills your agents read, by where they live.',
      actions: [button(model.loading ? 'Refreshing…' : 'Refresh', () => void model.refresh(), { variant: 'ghost', icon: RefreshCw, busy: model.loading })],
    },
    inlineError(model.listError),
    inventory === null && model.loading && progress('Reading the instruction files and skills…'),
    inventory !== null && inventory.warnings.length > 0 && h('ul', { class: 'skills-warnings' }, ...inventory.warnings.map((text) => h('li', { class: 'hint status-warning' }, text))),
    inventory !== null && groups.length === 0 && emptyState({ icon: Sparkles, text: 'No instruction files or skills found.' }),
    ...groups.map(([scope, items]) =>
      h('div', { class: 'skills-scope' }, h('h4', { class: 'subsection-title' }, SCOPE_TITLES[scope]), list(items.map((item) => itemRow(model, item)))),
    ),
    inlineError(model.openError),
  );
}

function editorPart(model: Skills, editor: Editor): HTMLElement {
  const { item, resources, resourcesTruncated } = editor.document;
  const readOnly = item.readOnly !== null;
  const text = textArea('Content', { class: 'skills-editor', rows: 18, readOnly, value: editor.draft, onInput: (value) => model.edit(value) });
  return section(
    item.name === '' ? item.path : item.name,
    h('div', { class: 'hint' }, h('code', {}, item.path)),
    readOnly && h('p', { class: 'hint' }, item.readOnly),
    inlineError(item.diagnostic),
    text,
    resources.length > 0 && h('div', {}, h('h4', { class: 'subsection-title' }, 'Files'), h('ul', {}, ...resources.map((entry) => h('li', { class: 'hint' }, entry)))),
    resourcesTruncated && h('p', { class: 'hint' }, 'More files are not listed.'),
    inlineError(editor.error),
    editor.saved && statusLine('Saved.', { tone: 'success' }),
    bar(
      !readOnly && button(editor.saving ? 'Saving…' : 'Save', () => void model.save(), { variant: 'primary', icon: Save, disabled: editor.saving }),
      editor.error !== null && button('Reload the disk version', () => void model.reloadFromDisk()),
      button('Close', () => model.close(), { variant: 'ghost' }),
    ),
  );
}

function createPart(model: Skills): HTMLElement {
  const request = model.request;
  const name = textInput('Skill name', { placeholder: 'my-skill', value: request.name });
  const content = textArea('New content', { rows: 8, value: request.content, onInput: (value) => model.setRequest({ content: value }) });
  // The front matter follows the name as it is typed.
  name.addEventListener('input', () => {
    model.setRequest({ name: name.value });
    content.value = model.request.content;
  });
  const redraw = (update: Parameters<Skills['setRequest']>[0]) => {
    model.setRequest(update);
    model.redraw();
  };
  return section(
    'New rule or skill',
    field('Kind', select('Kind', ['skill', 'rule'], request.kind, (value) => redraw({ kind: value as 'skill' | 'rule' }))),
    field('Agent', select('Agent', CREATE_PROVIDERS, request.provider, (value) => redraw({ provider: value }))),
    field('Scope', select('Scope', ['project', 'user'], request.scope, (value) => redraw({ scope: value as 'project' | 'user' }))),
    request.kind === 'skill' && field('Name', name),
    field('Content', content),
    bar(button('Create', () => void model.create(), { variant: 'primary', icon: Plus })),
    inlineError(model.createError),
    model.created !== null && statusLine(`Created ${model.created}`, { tone: 'success' }),
  );
}

function importPart(model: Skills): HTMLElement {
  const bundle = model.bundle;
  const review = bundle.review;
  return section(
    'Import a skill bundle',
    bar(button(bundle.busy ? 'Working…' : 'Choose folder…', () => void model.chooseBundle(), { icon: FolderOpen, busy: bundle.busy })),
    bundle.directory !== '' && h('div', { class: 'hint' }, h('code', {}, bundle.directory)),
    review &&
      h(
        'div',
        { class: 'card review' },
        h('h4', { class: 'subsection-title' }, review.name),
        h('div', { class: 'hint' }, `${review.files.length} files · ${sizeText(review.bytes)}`),
        h('ul', {}, ...review.files.map((file) => h('li', { class: 'hint' }, file))),
        h('div', { class: 'hint' }, 'Fingerprint ', h('code', {}, review.fingerprint)),
        field('Agent', select('Import agent', CREATE_PROVIDERS, bundle.provider, (value) => model.setBundleTarget({ provider: value }))),
        field('Scope', select('Import scope', ['project', 'user'], bundle.scope, (value) => model.setBundleTarget({ scope: value as 'project' | 'user' }))),
        bar(button('Import', () => void model.importBundle(), { variant: 'primary', icon: Upload, busy: bundle.busy })),
      ),
    inlineError(bundle.error),
    bundle.imported !== null && statusLine(`Imported ${bundle.imported}`, { tone: 'success' }),
  );
}

export function skillsPage(model: Skills): HTMLElement[] {
  return present(catalogPart(model), model.editor && editorPart(model, model.editor), createPart(model), importPart(model));
}
