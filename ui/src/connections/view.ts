// The page of the "connections" settings category: the registry of MCP
// servers, the editor with its reviewed plan and outcomes, the presets with
// the commands they run, the agents' servers to import, and the agents'
// servers to check live.
import { h } from '../dom';
import { present } from '../views/parts';
import { badge, button as kitButton, checkbox, codeBlock, emptyState, field, iconButton, inlineError, list, listRow, progress, revealWhenShown, section, select, statusLine, stickyBar, textArea, textInput as kitInput, toolbar, type ButtonOptions } from '../kit';
import { Copy, Download, Pencil, Plug, Plus, RefreshCw, ShieldCheck, Trash2 } from '../kit/icons';
import { checkKey, NO_TARGET, type Applied, type CheckState, type Connections, type Editor } from './connections';
import type { Place, Row } from './draft';
import { TARGETS, targetLabel, transportText, type NativeServer, type Preset, type Server } from './records';
import { checkLines, commandReviewLines, outcomeLine, planView } from './review';

function textInput(label: string, value: string, change: (value: string) => void, attrs: Record<string, string | boolean> = {}): HTMLInputElement {
  return kitInput(label, { value, onInput: change, attrs });
}

function lines(list: readonly string[], cls = 'hint'): HTMLElement {
  return h('div', { class: cls }, ...list.map((line) => h('div', {}, line)));
}

const bar = toolbar;

function button(label: string, run: () => void, options: ButtonOptions = {}): HTMLElement {
  return kitButton(label, run, options);
}

// A command's words, one per item, as they will be run.
function argvList(words: readonly string[]): HTMLElement {
  return h('ol', { class: 'connection-argv' }, ...words.map((word) => h('li', {}, h('code', {}, word))));
}

function targetsText(model: Connections, targets: readonly string[]): string {
  return targets.length === 0 ? 'no targets' : targets.map((target) => targetLabel(target, model.agents.agents)).join(', ');
}

function registryPart(model: Connections): HTMLElement {
  const servers = model.state.value?.servers ?? [];
  const row = (server: Server) =>
    listRow({
      class: 'connection-server',
      title: server.name,
      meta: [h('code', {}, transportText(server)), targetsText(model, server.targets)],
      actions: [button('Edit', () => model.edit(server), { icon: Pencil }), button('Hermes snippet', () => void model.hermesSnippet(server), { variant: 'ghost' })],
    });
  return section(
    {
      title: 'Your MCP servers',
      description: 'The servers Corvandel writes into the configuration of the agents you choose.',
      actions: [
        button('New server', () => model.newServer(), { variant: 'primary', icon: Plus }),
        button('Refresh', () => void model.refresh(), { variant: 'ghost', icon: RefreshCw }),
      ],
    },
    inlineError(model.state.error),
    model.state.value === null && model.state.error === null && progress('Reading your servers…'),
    model.state.value !== null &&
      servers.length === 0 &&
      emptyState({ icon: Plug, text: 'No servers yet: add one from a preset below or import one an agent has.', action: button('New server', () => model.newServer(), { icon: Plus }) }),
    servers.length > 0 && list(servers.map(row)),
    snippetPart(model),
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
    snippet && h('h4', { class: 'subsection-title' }, `Hermes configuration for ${snippet.server}`),
    snippet && codeBlock(snippet.text, { class: 'report-text' }),
    bar(
      snippet && button(model.copied ? 'Copied' : 'Copy', () => void model.copySnippet(clipboardWrite), { icon: Copy }),
      button('Close', () => model.closeSnippet(), { variant: 'ghost' }),
    ),
  );
}

function rowPart(model: Connections, place: Place, row: Row, index: number): HTMLElement {
  const what = place === 'env' ? 'Variable' : 'Header';
  const set = (update: Partial<Row>) => model.setRow(place, index, update);
  const secret = checkbox('Secret', row.secret, () => model.toggleRowSecret(place, index), { attrs: { 'aria-label': `${what} ${index + 1} is a secret` } });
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
    { class: 'fields-row connection-row' },
    ...parts,
    secret,
    iconButton(Trash2, `Remove ${what.toLowerCase()} ${index + 1}`, () => model.removeRow(place, index)),
  );
}

function rowsPart(model: Connections, place: Place, rows: readonly Row[]): HTMLElement {
  return h(
    'div',
    { class: 'field' },
    h('span', { class: 'field-label' }, place === 'env' ? 'Environment' : 'Headers'),
    ...rows.map((row, index) => rowPart(model, place, row, index)),
    bar(button(place === 'env' ? 'Add variable' : 'Add header', () => model.addRow(place), { variant: 'ghost', icon: Plus })),
    rows.some((row) => row.secret) &&
      h('p', { class: 'hint' }, 'A secret goes to the secret store; the server keeps only its name, which each agent reads when it starts.'),
  );
}

function transportFields(model: Connections, editor: Editor): HTMLElement[] {
  const { draft } = editor;
  if (draft.transport === 'http') {
    return [field('URL', textInput('URL', draft.url, (url) => model.change({ url }, true))), rowsPart(model, 'header', draft.headers)];
  }
  const args = textArea('Arguments', { value: draft.args, placeholder: '-y @scope/server "/a folder"', onInput: (value) => model.change({ args: value }, true) });
  return [
    field('Command', textInput('Command', draft.command, (command) => model.change({ command }, true)), { help: 'A whole command line pasted here gives the program and its first arguments.' }),
    field('Arguments', args, { help: 'Split as a shell splits them: quote an argument that holds spaces. The plan lists each one.' }),
    rowsPart(model, 'env', draft.env),
  ];
}

function targetsPart(model: Connections, targets: readonly string[], error: string | null): HTMLElement {
  return h(
    'fieldset',
    { class: 'field checks connection-targets' },
    h('legend', { class: 'field-label' }, 'Targets'),
    ...TARGETS.map(([id]) => checkbox(targetLabel(id, model.agents.agents), targets.includes(id), (checked) => model.setTarget(id, checked), { attrs: { 'data-target': id } })),
    error !== null && h('p', { class: 'field-error', role: 'alert' }, error),
  );
}

function planPart(model: Connections, editor: Editor): HTMLElement | null {
  const planned = editor.planned;
  if (!planned) return null;
  const view = planView(planned.plan, model.agents.agents);
  const { server } = planned;
  const element = h(
    'div',
    { class: 'connection-plan' },
    h('h4', { class: 'subsection-title' }, `Plan for ${server.name}`),
    server.transport === 'stdio' && h('div', {}, h('div', { class: 'setting-label' }, 'Runs'), argvList([server.command, ...server.args])),
    server.targets.length === 0 && h('p', { class: 'hint' }, `No target is chosen: applying removes ${server.name} from your registry.`),
    server.targets.length > 0 && view.nothingToWrite && h('p', { class: 'hint' }, "No agent's file changes; applying saves the server in your registry."),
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
    view.blocked.length > 0 && h('div', { class: 'connection-blocked' }, h('strong', {}, 'Blocked'), lines(view.blocked, 'inline-error')),
  );
  if (editor.reveal) {
    editor.reveal = false;
    revealWhenShown(element);
  }
  return element;
}

function editorPart(model: Connections, editor: Editor): HTMLElement {
  const { draft } = editor;
  const transport = select(
    'Transport',
    [
      ['stdio', 'A local command (stdio)'],
      ['http', 'An HTTP endpoint'],
    ],
    draft.transport,
    (value) => model.change({ transport: value }),
  );
  // Missing targets are told beside the targets, brought into sight; any
  // other refusal beside the buttons, which stay in sight.
  const targetError = editor.error === NO_TARGET ? editor.error : null;
  const targets = targetsPart(model, draft.targets, targetError);
  if (targetError !== null && editor.reveal) {
    editor.reveal = false;
    revealWhenShown(targets);
  }
  return section(
    editor.base ? `Change ${editor.base.name}` : 'New MCP server',
    field('Name', textInput('Name', draft.name, (name) => model.change({ name }, true), { disabled: editor.base !== null })),
    field('Transport', transport),
    ...transportFields(model, editor),
    targets,
    planPart(model, editor),
    stickyBar(
      targetError === null && inlineError(editor.error),
      button('Review plan', () => void model.plan(), { variant: editor.planned ? 'secondary' : 'primary', busy: editor.busy && !editor.planned }),
      editor.planned && button('Apply', () => void model.apply(), { variant: 'primary', busy: editor.busy }),
      button('Close', () => model.closeEditor(), { variant: 'ghost' }),
    ),
  );
}

// What the registry read after the apply holds of the server.
function storedLine(model: Connections, applied: Applied): HTMLElement {
  const { stored } = applied;
  if (stored !== null) return statusLine(`Saved in your registry for ${targetsText(model, stored.targets)}.`, { tone: 'success', class: 'connection-outcome' });
  if (applied.removal) return statusLine('Removed from your registry.', { class: 'connection-outcome' });
  return statusLine('Not in your registry: no target could be written.', { tone: 'danger', class: 'connection-outcome' });
}

function appliedPart(model: Connections): HTMLElement | null {
  const applied = model.applied;
  if (!applied) return null;
  const element = section(
    `Applied ${applied.server}`,
    storedLine(model, applied),
    applied.outcomes.length === 0
      ? h('p', { class: 'hint' }, 'No agent file needed a change.')
      : list(applied.outcomes.map((outcome) => h('li', { class: outcome.ok ? 'list-row connection-outcome status-success' : 'list-row connection-outcome status-danger' }, outcomeLine(outcome, model.agents.agents)))),
  );
  if (applied.reveal) {
    applied.reveal = false;
    revealWhenShown(element);
  }
  return element;
}

function presetRow(model: Connections, preset: Preset): HTMLElement {
  return listRow({
    class: 'connection-preset',
    title: preset.label,
    meta: [preset.description, h('code', {}, transportText(preset.transport)), preset.secrets.length > 0 && `Asks for: ${preset.secrets.map((secret) => secret.label).join(', ')}`],
    actions: [button('Add', () => model.fromPreset(preset), { icon: Plus, attrs: { 'aria-label': `Add ${preset.label}` } })],
  });
}

function presetsPart(model: Connections): HTMLElement | null {
  const presets = model.state.value?.presets ?? [];
  if (presets.length === 0) return null;
  return section({ title: 'Presets', description: 'Servers many people use, ready to fill in.' }, list(presets.map((preset) => presetRow(model, preset))));
}

function importPart(model: Connections): HTMLElement | null {
  const candidates = model.state.value?.candidates ?? [];
  const pending = model.importing;
  if (candidates.length === 0 && !pending && model.importError === null) return null;
  return section(
    'Import from your agents',
    list(
      candidates.map((candidate) =>
        listRow({
          title: `${candidate.name} · ${targetLabel(candidate.provider, model.agents.agents)}`,
          meta: [!candidate.importable && "Corvandel can't read this agent's format yet"],
          actions: [candidate.importable && button('Import', () => void model.importCandidate(candidate), { icon: Download })],
        }),
      ),
    ),
    inlineError(model.importError),
    pending &&
      h(
        'div',
        { class: 'connection-confirm' },
        h('p', {}, `${pending.candidate.name} comes from the project's own configuration. It runs:`),
        codeBlock(pending.command),
        bar(button('Import with this command', () => void model.confirmImport(), { variant: 'primary' }), button('Cancel', () => model.cancelImport(), { variant: 'ghost' })),
      ),
  );
}

function checkPart(model: Connections, server: NativeServer, state: CheckState | undefined): HTMLElement | null {
  if (!state) return null;
  switch (state.kind) {
    case 'running':
      return progress('Checking…');
    case 'failed':
      return inlineError(state.error);
    case 'confirm':
      return h(
        'div',
        { class: 'connection-confirm' },
        h('p', {}, state.message),
        argvList(state.review.argv),
        lines(commandReviewLines(state.review)),
        bar(button('Run this command', () => void model.confirmCheck(server), { variant: 'primary' }), button('Cancel', () => model.cancelCheck(server), { variant: 'ghost' })),
      );
    case 'done': {
      const { result, error } = state.outcome;
      if (result === null) return inlineError(error);
      return lines(checkLines(result), result.status === 'connected' ? 'connection-check status-success' : 'connection-check inline-error');
    }
  }
}

function nativePart(model: Connections): HTMLElement {
  const servers = model.natives.value ?? [];
  const row = (server: NativeServer) => {
    const state = model.checks.get(checkKey(server));
    return listRow({
      class: 'connection-native',
      title: [`${server.name} · ${targetLabel(server.provider, model.agents.agents)}`, !server.editable && badge('Read-only')],
      meta: [`${server.transport} · ${server.path}`],
      body: [checkPart(model, server, state)],
      actions: [button('Check', () => void model.check(server), { icon: ShieldCheck, busy: state?.kind === 'running' })],
    });
  };
  return section(
    { title: "Your agents' servers", description: 'A check starts the server, lists its tools and stops it; no tool is called.' },
    inlineError(model.natives.error),
    model.natives.value === null && model.natives.error === null && progress('Reading your agents’ configuration…'),
    model.natives.value !== null && servers.length === 0 && emptyState({ icon: Plug, text: 'No agent has an MCP server configured.' }),
    servers.length > 0 && list(servers.map(row)),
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
