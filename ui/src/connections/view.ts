// The page of the "connections" settings category: the registry of MCP
// servers, the editor with its reviewed plan and outcomes, the presets with
// the commands they run, the agents' servers to import, and the agents'
// servers to check live.
import { h } from '../dom';
import { present } from '../views/parts';
import { inlineError, section } from '../kit';
import { checkKey, type CheckState, type Connections, type Editor } from './connections';
import type { Place, Row } from './draft';
import { TARGETS, targetLabel, transportText, type NativeServer, type Preset, type Server } from './records';
import { checkLines, commandReviewLines, outcomeLine, planView } from './review';

function field(label: string, control: HTMLElement): HTMLElement {
  return h('label', { class: 'field' }, h('span', {}, label), control);
}

function textInput(label: string, value: string, change: (value: string) => void, attrs: Record<string, string | boolean> = {}): HTMLInputElement {
  const control = h('input', { type: 'text', 'aria-label': label, ...attrs, oninput: (event: Event) => change((event.target as HTMLInputElement).value) });
  control.value = value;
  return control;
}

function lines(list: readonly string[], cls = 'hint'): HTMLElement {
  return h('div', { class: cls }, ...list.map((line) => h('div', {}, line)));
}

function bar(...buttons: Array<HTMLElement | false | null>): HTMLElement {
  return h('div', { class: 'view-bar' }, ...buttons);
}

function button(label: string, run: () => void, attrs: Record<string, string | boolean> = {}): HTMLElement {
  return h('button', { type: 'button', ...attrs, onclick: run }, label);
}

function targetsText(targets: readonly string[]): string {
  return targets.length === 0 ? 'no targets' : targets.map(targetLabel).join(', ');
}

function registryPart(model: Connections): HTMLElement {
  const servers = model.state.value?.servers ?? [];
  const row = (server: Server) =>
    h(
      'li',
      { class: 'connection-server' },
      h('div', { class: 'setting-label' }, server.name),
      h('code', {}, transportText(server)),
      h('div', { class: 'hint' }, targetsText(server.targets)),
      bar(button('Edit', () => model.edit(server)), button('Hermes snippet', () => void model.hermesSnippet(server), { class: 'quiet' })),
    );
  return section(
    'Your MCP servers',
    inlineError(model.state.error),
    model.state.value !== null && servers.length === 0 && h('p', { class: 'hint' }, 'No servers yet: add one from a preset or import one an agent has.'),
    servers.length > 0 && h('ul', { class: 'workflows-list' }, ...servers.map(row)),
    snippetPart(model),
    bar(button('New server', () => model.newServer()), button('Refresh', () => void model.refresh(), { class: 'quiet' })),
  );
}

function clipboardWrite(text: string): Promise<void> {
  return navigator.clipboard.writeText(text);
}

function snippetPart(model: Connections): HTMLElement | null {
  const { snippet } = model;
  if (!snippet && model.snippetError === null) return null;
  return h(
    'div',
    { class: 'connection-snippet' },
    inlineError(model.snippetError),
    snippet && h('div', { class: 'setting-label' }, `Hermes configuration for ${snippet.server}`),
    snippet && h('pre', { class: 'report-text' }, snippet.text),
    bar(
      snippet && button(model.copied ? 'Copied' : 'Copy', () => void model.copySnippet(clipboardWrite)),
      button('Close', () => model.closeSnippet(), { class: 'quiet' }),
    ),
  );
}

function rowPart(model: Connections, place: Place, row: Row, index: number): HTMLElement {
  const what = place === 'env' ? 'Variable' : 'Header';
  const set = (update: Partial<Row>) => model.setRow(place, index, update);
  const secret = h('input', { type: 'checkbox', checked: row.secret, 'aria-label': `${what} ${index + 1} is a secret`, onchange: () => model.toggleRowSecret(place, index) });
  const parts: HTMLElement[] = [textInput(`${what} ${index + 1} name`, row.key, (key) => set({ key }), { placeholder: place === 'env' ? 'NAME' : 'Header' })];
  if (!row.secret) {
    parts.push(textInput(`${what} ${index + 1} value`, row.value, (value) => set({ value }), { placeholder: 'Value' }));
  } else {
    if (place === 'header') parts.push(textInput(`${what} ${index + 1} prefix`, row.prefix, (prefix) => set({ prefix }), { placeholder: 'Prefix' }));
    parts.push(textInput(`${what} ${index + 1} secret name`, row.reference, (reference) => set({ reference }), { placeholder: 'SECRET_NAME', title: 'The variable the secret store keeps it under' }));
    const typed = textInput(`${what} ${index + 1} secret`, row.typed, (typed) => set({ typed }), {
      type: 'password',
      autocomplete: 'off',
      placeholder: row.label === '' ? 'Secret (empty keeps the stored one)' : `${row.label} (empty keeps the stored one)`,
    });
    parts.push(typed);
  }
  return h(
    'div',
    { class: 'view-bar connection-row' },
    ...parts,
    h('label', {}, secret, ' Secret'),
    button('Remove', () => model.removeRow(place, index), { class: 'quiet' }),
  );
}

function rowsPart(model: Connections, place: Place, rows: readonly Row[]): HTMLElement {
  return h(
    'div',
    { class: 'field' },
    h('span', {}, place === 'env' ? 'Environment' : 'Headers'),
    ...rows.map((row, index) => rowPart(model, place, row, index)),
    bar(button(place === 'env' ? 'Add variable' : 'Add header', () => model.addRow(place), { class: 'quiet' })),
    rows.some((row) => row.secret) &&
      h('p', { class: 'hint' }, 'A secret goes to the secret store; the server keeps only its name, which each agent reads when it starts.'),
  );
}

function transportFields(model: Connections, editor: Editor): HTMLElement[] {
  const { draft } = editor;
  if (draft.transport === 'http') {
    return [field('URL', textInput('URL', draft.url, (url) => model.change({ url }, true))), rowsPart(model, 'header', draft.headers)];
  }
  const args = h('textarea', {
    rows: 3,
    'aria-label': 'Arguments',
    placeholder: 'One argument per line',
    oninput: (event: Event) => model.change({ args: (event.target as HTMLTextAreaElement).value }, true),
  });
  args.value = draft.args;
  return [
    field('Command', textInput('Command', draft.command, (command) => model.change({ command }, true))),
    field('Arguments', args),
    rowsPart(model, 'env', draft.env),
  ];
}

function targetsPart(model: Connections, targets: readonly string[]): HTMLElement {
  return h(
    'fieldset',
    { class: 'connection-targets' },
    h('legend', {}, 'Targets'),
    ...TARGETS.map(([id, label]) =>
      h(
        'label',
        {},
        h('input', {
          type: 'checkbox',
          checked: targets.includes(id),
          'data-target': id,
          onchange: (event: Event) => model.setTarget(id, (event.target as HTMLInputElement).checked),
        }),
        ` ${label}`,
      ),
    ),
  );
}

function planPart(model: Connections, editor: Editor): HTMLElement | null {
  const planned = editor.planned;
  if (!planned) return null;
  const view = planView(planned.plan);
  return h(
    'div',
    { class: 'connection-plan' },
    h('div', { class: 'setting-label' }, `Plan for ${planned.server.name}`),
    view.nothingToWrite && h('p', { class: 'hint' }, "No agent's file changes; applying records the server in your registry."),
    ...view.steps.map((step) =>
      h(
        'div',
        { class: 'connection-step' },
        h('div', { class: 'setting-label' }, step.title),
        h('div', { class: 'hint' }, step.where),
        h('div', {}, step.changed),
        h('div', { class: 'connection-before-after' }, h('div', {}, h('strong', {}, 'Before'), lines(step.before)), h('div', {}, h('strong', {}, 'After'), lines(step.after))),
        step.guidance !== '' && h('p', { class: 'hint' }, step.guidance),
      ),
    ),
    view.blocked.length > 0 && h('div', { class: 'connection-blocked' }, h('strong', {}, 'Blocked'), lines(view.blocked, 'error')),
    bar(button('Apply', () => void model.apply(), { class: 'primary', disabled: editor.busy })),
  );
}

function editorPart(model: Connections, editor: Editor): HTMLElement {
  const { draft } = editor;
  const transport = h(
    'select',
    { 'aria-label': 'Transport', onchange: (event: Event) => model.change({ transport: (event.target as HTMLSelectElement).value as 'stdio' | 'http' }) },
    h('option', { value: 'stdio', selected: draft.transport === 'stdio' }, 'A local command (stdio)'),
    h('option', { value: 'http', selected: draft.transport === 'http' }, 'An HTTP endpoint'),
  );
  return section(
    editor.base ? `Change ${editor.base.name}` : 'New MCP server',
    field('Name', textInput('Name', draft.name, (name) => model.change({ name }, true), { disabled: editor.base !== null })),
    field('Transport', transport),
    ...transportFields(model, editor),
    targetsPart(model, draft.targets),
    inlineError(editor.error),
    bar(
      button('Review plan', () => void model.plan(), { disabled: editor.busy }),
      button('Close', () => model.closeEditor(), { class: 'quiet' }),
    ),
    planPart(model, editor),
  );
}

function appliedPart(model: Connections): HTMLElement | null {
  const applied = model.applied;
  if (!applied) return null;
  return section(
    `Applied ${applied.server}`,
    applied.outcomes.length === 0
      ? h('p', { class: 'hint connection-outcome' }, 'Recorded in your registry; no agent file needed a change.')
      : h('ul', { class: 'workflows-list' }, ...applied.outcomes.map((outcome) => h('li', { class: outcome.ok ? 'connection-outcome' : 'connection-outcome error' }, outcomeLine(outcome)))),
  );
}

function presetRow(model: Connections, preset: Preset): HTMLElement {
  return h(
    'li',
    { class: 'connection-preset' },
    h('div', { class: 'setting-label' }, preset.label),
    h('div', { class: 'hint' }, preset.description),
    h('code', {}, transportText(preset.transport)),
    preset.secrets.length > 0 && h('div', { class: 'hint' }, `Asks for: ${preset.secrets.map((secret) => secret.label).join(', ')}`),
    bar(button('Add', () => model.fromPreset(preset))),
  );
}

function presetsPart(model: Connections): HTMLElement | null {
  const presets = model.state.value?.presets ?? [];
  if (presets.length === 0) return null;
  return section('Presets', h('ul', { class: 'workflows-list' }, ...presets.map((preset) => presetRow(model, preset))));
}

function importPart(model: Connections): HTMLElement | null {
  const candidates = model.state.value?.candidates ?? [];
  const pending = model.importing;
  if (candidates.length === 0 && !pending && model.importError === null) return null;
  return section(
    'Import from your agents',
    h('ul', { class: 'workflows-list' }, ...candidates.map((candidate) =>
      h(
        'li',
        {},
        h('span', {}, `${candidate.name} · ${targetLabel(candidate.provider)}`),
        candidate.importable
          ? button('Import', () => void model.importCandidate(candidate))
          : h('span', { class: 'hint' }, "Corvandel can't read this agent's format yet"),
      ),
    )),
    inlineError(model.importError),
    pending &&
      h(
        'div',
        { class: 'connection-confirm' },
        h('p', {}, `${pending.candidate.name} comes from the project's own configuration. It runs:`),
        h('pre', {}, pending.command),
        bar(button('Import with this command', () => void model.confirmImport(), { class: 'primary' }), button('Cancel', () => model.cancelImport(), { class: 'quiet' })),
      ),
  );
}

function checkPart(model: Connections, server: NativeServer, state: CheckState | undefined): HTMLElement | null {
  if (!state) return null;
  switch (state.kind) {
    case 'running':
      return h('p', { class: 'hint', role: 'status' }, 'Checking…');
    case 'failed':
      return inlineError(state.error);
    case 'confirm':
      return h(
        'div',
        { class: 'connection-confirm' },
        h('p', {}, state.message),
        h('ol', { class: 'connection-argv' }, ...state.review.argv.map((word) => h('li', {}, h('code', {}, word)))),
        lines(commandReviewLines(state.review)),
        bar(button('Run this command', () => void model.confirmCheck(server), { class: 'primary' }), button('Cancel', () => model.cancelCheck(server), { class: 'quiet' })),
      );
    case 'done': {
      const { result, error } = state.outcome;
      if (result === null) return inlineError(error);
      return lines(checkLines(result), result.status === 'connected' ? 'connection-check' : 'connection-check error');
    }
  }
}

function nativePart(model: Connections): HTMLElement {
  const servers = model.natives.value ?? [];
  const row = (server: NativeServer) => {
    const state = model.checks.get(checkKey(server));
    return h(
      'li',
      { class: 'connection-native' },
      h('div', { class: 'setting-label' }, `${server.name} · ${targetLabel(server.provider)}`),
      h('div', { class: 'hint' }, `${server.transport} · ${server.path}${server.editable ? '' : ' · read-only'}`),
      bar(button('Check', () => void model.check(server), { disabled: state?.kind === 'running' })),
      checkPart(model, server, state),
    );
  };
  return section(
    "Your agents' servers",
    inlineError(model.natives.error),
    model.natives.value !== null && servers.length === 0 && h('p', { class: 'hint' }, 'No agent has an MCP server configured.'),
    servers.length > 0 && h('ul', { class: 'workflows-list' }, ...servers.map(row)),
    h('p', { class: 'hint' }, 'A check starts the server, lists its tools and stops it; no tool is called.'),
  );
}

export function connectionsPage(model: Connections): Node[] {
  return present(
    model.editor && editorPart(model, model.editor),
    appliedPart(model),
    registryPart(model),
    presetsPart(model),
    importPart(model),
    nativePart(model),
  );
}
