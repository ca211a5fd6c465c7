// The page of the "skills" settings category: the catalogue grouped by
// scope, the editor of one item, a new rule or skill, and a skill bundle's
// review and import.
import { h } from '../dom';
import { present } from '../views/parts';
import { inlineError, section } from '../kit';
import { CREATE_PROVIDERS, groupByScope, sizeText, type CatalogItem, type Scope } from './records';
import type { Editor, Skills } from './skills';

const SCOPE_TITLES: Record<Scope, string> = {
  project: 'Project',
  inherited: 'Inherited from parent folders',
  user: 'User',
  'plugin cache': 'Plugin cache',
  'plugin package': 'Plugin packages',
};

function button(label: string, run: () => void, attrs: Record<string, string | boolean> = {}): HTMLElement {
  return h('button', { type: 'button', ...attrs, onclick: run }, label);
}

function bar(...parts: Array<HTMLElement | false | null>): HTMLElement {
  return h('div', { class: 'view-bar' }, ...parts);
}

function field(label: string, control: HTMLElement): HTMLElement {
  return h('label', { class: 'field' }, h('span', {}, label), control);
}

function select(label: string, choices: readonly string[], current: string, pick: (value: string) => void): HTMLSelectElement {
  return h(
    'select',
    { 'aria-label': label, onchange: (event: Event) => pick((event.target as HTMLSelectElement).value) },
    ...choices.map((choice) => h('option', { value: choice, selected: choice === current }, choice)),
  );
}

function itemRow(model: Skills, item: CatalogItem): HTMLElement {
  const current = model.editor?.document.item.id === item.id;
  return h(
    'li',
    { class: 'skills-item', 'data-id': item.id },
    h(
      'div',
      { class: 'setting-label' },
      button(item.name === '' ? item.path : item.name, () => void model.open(item.id), { class: 'quiet', 'aria-current': current ? 'true' : false }),
      ' ',
      h('span', { class: 'badge' }, item.kind),
      item.duplicate && h('span', { class: 'badge' }, 'duplicate name'),
    ),
    h('div', { class: 'hint' }, `${item.providers.join(', ')} · ${item.origin}`),
    item.description !== '' && h('div', { class: 'hint' }, item.description),
    item.compatibility !== '' && h('div', { class: 'hint' }, `Compatibility: ${item.compatibility}`),
    item.readOnly !== null && h('div', { class: 'hint' }, item.readOnly),
    item.diagnostic !== null && h('div', { class: 'error' }, item.diagnostic),
  );
}

function catalogPart(model: Skills): HTMLElement {
  const inventory = model.inventory;
  const groups = inventory ? groupByScope(inventory.items) : [];
  return section(
    'Instructions and skills',
    bar(button(model.loading ? 'Refreshing…' : 'Refresh', () => void model.refresh(), { disabled: model.loading })),
    inlineError(model.listError),
    inventory !== null && inventory.warnings.length > 0 && h('ul', { class: 'skills-warnings' }, ...inventory.warnings.map((text) => h('li', { class: 'hint' }, text))),
    inventory !== null && groups.length === 0 && h('p', { class: 'hint' }, 'No instruction files or skills found.'),
    ...groups.map(([scope, items]) =>
      h('div', { class: 'skills-scope' }, h('h4', {}, SCOPE_TITLES[scope]), h('ul', { class: 'workflows-list' }, ...items.map((item) => itemRow(model, item)))),
    ),
    inlineError(model.openError),
  );
}

function editorPart(model: Skills, editor: Editor): HTMLElement {
  const { item, resources, resourcesTruncated } = editor.document;
  const readOnly = item.readOnly !== null;
  const text = h('textarea', {
    class: 'skills-editor',
    rows: 18,
    'aria-label': 'Content',
    readonly: readOnly,
    oninput: (event: Event) => model.edit((event.target as HTMLTextAreaElement).value),
  });
  text.value = editor.draft;
  return section(
    item.name === '' ? item.path : item.name,
    h('div', { class: 'hint' }, h('code', {}, item.path)),
    readOnly && h('p', { class: 'hint' }, item.readOnly),
    item.diagnostic !== null && h('p', { class: 'error' }, item.diagnostic),
    text,
    resources.length > 0 && h('div', {}, h('div', { class: 'setting-label' }, 'Files'), h('ul', {}, ...resources.map((entry) => h('li', { class: 'hint' }, entry)))),
    resourcesTruncated && h('p', { class: 'hint' }, 'More files are not listed.'),
    inlineError(editor.error),
    editor.saved && h('p', { class: 'hint' }, 'Saved.'),
    bar(
      !readOnly && button(editor.saving ? 'Saving…' : 'Save', () => void model.save(), { class: 'primary', disabled: editor.saving }),
      editor.error !== null && button('Reload the disk version', () => void model.reloadFromDisk()),
      button('Close', () => model.close(), { class: 'quiet' }),
    ),
  );
}

function createPart(model: Skills): HTMLElement {
  const request = model.request;
  const name = h('input', { type: 'text', 'aria-label': 'Skill name', placeholder: 'my-skill' });
  name.value = request.name;
  const content = h('textarea', { rows: 8, 'aria-label': 'New content', oninput: (event: Event) => model.setRequest({ content: (event.target as HTMLTextAreaElement).value }) });
  content.value = request.content;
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
    bar(button('Create', () => void model.create(), { class: 'primary' })),
    inlineError(model.createError),
    model.created !== null && h('p', { class: 'hint' }, `Created ${model.created}`),
  );
}

function importPart(model: Skills): HTMLElement {
  const bundle = model.bundle;
  const review = bundle.review;
  return section(
    'Import a skill bundle',
    bar(button(bundle.busy ? 'Working…' : 'Choose folder…', () => void model.chooseBundle(), { disabled: bundle.busy })),
    bundle.directory !== '' && h('div', { class: 'hint' }, h('code', {}, bundle.directory)),
    review &&
      h(
        'div',
        { class: 'review' },
        h('div', { class: 'setting-label' }, review.name),
        h('div', { class: 'hint' }, `${review.files.length} files · ${sizeText(review.bytes)}`),
        h('ul', {}, ...review.files.map((file) => h('li', { class: 'hint' }, file))),
        h('div', { class: 'hint' }, 'Fingerprint ', h('code', {}, review.fingerprint)),
        field('Agent', select('Import agent', CREATE_PROVIDERS, bundle.provider, (value) => model.setBundleTarget({ provider: value }))),
        field('Scope', select('Import scope', ['project', 'user'], bundle.scope, (value) => model.setBundleTarget({ scope: value as 'project' | 'user' }))),
        bar(button('Import', () => void model.importBundle(), { class: 'primary', disabled: bundle.busy })),
      ),
    inlineError(bundle.error),
    bundle.imported !== null && h('p', { class: 'hint' }, `Imported ${bundle.imported}`),
  );
}

export function skillsPage(model: Skills): HTMLElement[] {
  return present(catalogPart(model), model.editor && editorPart(model, model.editor), createPart(model), importPart(model));
}
