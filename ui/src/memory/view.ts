// The page of the "memory" settings category: the status report with its
// candidates and the tool check, the connection (preview then connect, or
// the one-click claude-mem install), the receipt, undo by receipt id, and
// the memory bridge settings.
import { h } from '../dom';
import { present } from '../views/parts';
import { inlineError, section } from '../kit';
import { UNDONE, type Memory } from './memory';
import { MEMORY_CLIS, argvText, cliLabel, type Candidate, type Preview, type Receipt, type StatusReport } from './records';

function lines(list: readonly string[], cls = 'hint'): HTMLElement {
  return h('div', { class: cls }, ...list.map((line) => h('div', {}, line)));
}

function bar(...buttons: Array<HTMLElement | false | null>): HTMLElement {
  return h('div', { class: 'view-bar' }, ...buttons);
}

function button(label: string, run: () => void, attrs: Record<string, string | boolean> = {}): HTMLElement {
  return h('button', { type: 'button', ...attrs, onclick: run }, label);
}

function textInput(label: string, value: string, change: (value: string) => void): HTMLInputElement {
  const control = h('input', { type: 'text', 'aria-label': label, oninput: (event: Event) => change((event.target as HTMLInputElement).value) });
  control.value = value;
  return control;
}

function field(label: string, control: HTMLElement): HTMLElement {
  return h('label', { class: 'field' }, h('span', {}, label), control);
}

function candidateRow(candidate: Candidate): HTMLElement {
  return h(
    'li',
    { class: 'connection-server' },
    h('div', { class: 'setting-label' }, candidate.name, ' ', h('span', { class: 'badge' }, candidate.badge)),
    h('ul', {}, ...candidate.evidence.map((item) => h('li', { class: 'hint' }, `${item.cli} · ${item.scope} · ${item.kind} · `, h('code', {}, item.path), item.detail !== item.path ? ` ${item.detail}` : ''))),
    candidate.alsoVisibleTo.length > 0 && h('div', { class: 'hint' }, `Also visible to ${candidate.alsoVisibleTo.map(cliLabel).join(', ')}`),
    candidate.tools.length > 0 && h('div', { class: 'hint' }, 'Tools: ', h('code', {}, candidate.tools.join(', '))),
    candidate.checkNote !== null && h('div', { class: 'hint' }, candidate.checkNote),
  );
}

function statusPart(model: Memory, report: StatusReport | null): HTMLElement {
  return section(
    'Memory status',
    inlineError(model.status.error),
    report && h('p', {}, report.decision.headline),
    report && report.candidates.length > 0 && h('ul', { class: 'workflows-list' }, ...report.candidates.map(candidateRow)),
    report && report.ruleFiles.length > 0 && h('div', {}, h('div', { class: 'setting-label' }, 'Rule files'), lines(report.ruleFiles.map((file) => `${file.path} (${file.scope})`))),
    report && report.notes.length > 0 && lines(report.notes.map((note) => `${note.path}: ${note.message}`)),
    report?.bridge != null && h('p', { class: 'hint' }, report.bridge),
    bar(
      button(model.checking ? 'Checking…' : 'Check tools', () => void model.check(), { disabled: model.checking }),
      button('Refresh', () => void model.refresh(), { class: 'quiet' }),
    ),
  );
}

function cliChoices(model: Memory): HTMLElement {
  return h(
    'div',
    { class: 'targets' },
    ...MEMORY_CLIS.map(([id, label]) =>
      h('label', {}, h('input', { type: 'checkbox', checked: model.choice.clis.includes(id), onchange: (event: Event) => model.setCli(id, (event.target as HTMLInputElement).checked) }), label),
    ),
  );
}

function previewPart(model: Memory, preview: Preview): HTMLElement {
  return h(
    'div',
    { class: 'review' },
    h('pre', {}, preview.preview),
    preview.skipped.length > 0 && lines(preview.skipped.map((skip) => `${cliLabel(skip.cli)}: ${skip.reason}`)),
    preview.notes.length > 0 && lines(preview.notes),
    h('div', { class: 'hint' }, `Memory bridge: backend "${preview.bridge.backend}", native capture "${preview.bridge.nativeCapture}"`),
    bar(button(model.busy ? 'Connecting…' : 'Connect', () => void model.connect(), { disabled: model.busy || preview.clients.length === 0 })),
  );
}

function installPart(model: Memory, report: StatusReport): HTMLElement {
  const chosen = report.decision.models.find((choice) => choice.id === model.install.model);
  const takesModel = chosen?.providerFlag === 'gemini' || chosen?.providerFlag === 'openrouter';
  return h(
    'div',
    {},
    h(
      'div',
      { role: 'radiogroup', 'aria-label': 'Note-taking model' },
      ...report.decision.models.map((choice) =>
        h(
          'label',
          { class: 'field' },
          h('input', { type: 'radio', name: 'memory-model', checked: choice.id === model.install.model, onchange: () => model.setInstall({ model: choice.id }) }),
          h('span', { class: 'setting-label' }, choice.label),
          h('span', { class: 'hint' }, choice.detail),
          choice.keyEnv !== null && h('span', { class: 'hint' }, `Key: ${choice.keyEnv}`),
          choice.warning !== null && h('span', { class: 'hint' }, choice.warning),
        ),
      ),
    ),
    takesModel && field('Model (optional)', textInput('Model', model.install.modelId, (value) => model.setInstall({ modelId: value }))),
    bar(button(model.busy ? 'Installing…' : 'Install claude-mem', () => void model.installClaudeMem(), { disabled: model.busy || !chosen })),
  );
}

function connectPart(model: Memory, report: StatusReport | null): HTMLElement | null {
  if (!report) return null;
  const offer = report.decision.kind === 'offer-claude-mem';
  const tools = model.offered(report);
  return section(
    offer ? 'Install claude-mem' : 'Connect a memory tool',
    !offer && tools.length > 1 &&
      h('select', { 'aria-label': 'Memory tool', onchange: (event: Event) => model.chooseTool((event.target as HTMLSelectElement).value) },
        ...tools.map((id) => h('option', { value: id, selected: id === model.choice.tool }, report.candidates.find((c) => c.id === id)?.name ?? id))),
    cliChoices(model),
    offer ? installPart(model, report) : bar(button('Preview', () => void model.showPreview(), { disabled: model.busy || model.choice.tool === '' })),
    !offer && model.preview && previewPart(model, model.preview),
    inlineError(model.connectError),
  );
}

function receiptPart(receipt: Receipt): HTMLElement {
  return section(
    'Receipt',
    h('p', {}, 'Receipt id: ', h('code', {}, receipt.id)),
    receipt.clients.length > 0 && lines(receipt.clients.map((row) => `${cliLabel(row.cli)}: ${row.badge} (${row.mode})`), ''),
    receipt.files.length > 0 && lines(receipt.files.map((file) => `Wrote ${file}`)),
    receipt.commands.length > 0 && lines(receipt.commands.map((argv) => `Ran ${argvText(argv)}`)),
    receipt.health.length > 0 && lines(receipt.health.map((item) => `${item.ok ? '✓' : '✗'} ${item.label}`)),
    receipt.skipped.length > 0 && lines(receipt.skipped.map((skip) => `${cliLabel(skip.cli)}: ${skip.reason}`)),
    receipt.notes.length > 0 && lines(receipt.notes),
  );
}

function undoPart(model: Memory): HTMLElement {
  const undo = model.undo;
  return section(
    'Undo a connection',
    field('Receipt id', textInput('Receipt id', model.undoId, (value) => model.setUndoId(value))),
    bar(button(undo.kind === 'running' ? 'Undoing…' : 'Undo', () => void model.undoConnection(), { disabled: undo.kind === 'running' })),
    undo.kind === 'done' && (undo.kept.length === 0 ? h('p', { class: 'hint' }, UNDONE) : lines(undo.kept)),
    undo.kind === 'failed' && inlineError(undo.error),
  );
}

function bridgePart(model: Memory): HTMLElement {
  const draft = model.bridgeDraft;
  return section(
    'Memory bridge',
    inlineError(model.bridge.error),
    field('Backend', textInput('Backend', draft.backend, (value) => model.editBridge({ backend: value }))),
    field('Native capture', textInput('Native capture', draft.nativeCapture, (value) => model.editBridge({ nativeCapture: value }))),
    field('Note model', textInput('Note model', draft.noteModel, (value) => model.editBridge({ noteModel: value }))),
    bar(button('Save', () => void model.saveBridge())),
    model.bridgeSaved && h('p', { class: 'hint' }, 'Saved.'),
    inlineError(model.bridgeError),
  );
}

export function memoryPage(model: Memory): HTMLElement[] {
  const report = model.status.value;
  return present(statusPart(model, report), connectPart(model, report), model.receipt && receiptPart(model.receipt), undoPart(model), bridgePart(model));
}
