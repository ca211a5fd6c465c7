// The page of the "memory" settings category: the status report with its
// candidates and the tool check, the connection (preview then connect, or
// the one-click claude-mem install), the receipt, undo by receipt id, and
// the memory bridge settings.
import { h } from '../dom';
import { present } from '../views/parts';
import { badge, button as kitButton, checkbox, codeBlock, field, inlineError, list, listRow, progress, section, select, statusLine, textInput as kitInput, toolbar, type ButtonOptions } from '../kit';
import { Download, Eye, Link, RefreshCw, Save, ShieldCheck, Undo2 } from '../kit/icons';
import { UNDONE, type Memory } from './memory';
import { MEMORY_CLIS, argvText, cliLabel, type Candidate, type Preview, type Receipt, type StatusReport } from './records';

function lines(list: readonly string[], cls = 'hint'): HTMLElement {
  return h('div', { class: cls }, ...list.map((line) => h('div', {}, line)));
}

const bar = toolbar;

function button(label: string, run: () => void, options: ButtonOptions = {}): HTMLElement {
  return kitButton(label, run, options);
}

function textInput(label: string, value: string, change: (value: string) => void): HTMLInputElement {
  return kitInput(label, { value, onInput: change });
}

function candidateRow(model: Memory, candidate: Candidate): HTMLElement {
  return listRow({
    class: 'memory-candidate',
    title: [candidate.name, badge(candidate.badge, 'accent')],
    meta: [
      ...candidate.evidence.map((item) => h('span', {}, `${item.cli} · ${item.scope} · ${item.kind} · `, h('code', {}, item.path), item.detail !== item.path ? ` ${item.detail}` : '')),
      candidate.alsoVisibleTo.length > 0 && `Also visible to ${candidate.alsoVisibleTo.map((cli) => cliLabel(cli, model.agents.agents)).join(', ')}`,
      candidate.tools.length > 0 && h('span', {}, 'Tools: ', h('code', {}, candidate.tools.join(', '))),
      candidate.checkNote,
    ],
  });
}

function statusPart(model: Memory, report: StatusReport | null): HTMLElement {
  return section(
    {
      title: 'Memory status',
      description: 'The memory tools your agents can reach, and whether one is connected.',
      actions: [
        button(model.checking ? 'Checking…' : 'Check tools', () => void model.check(), { icon: ShieldCheck, busy: model.checking }),
        button('Refresh', () => void model.refresh(), { variant: 'ghost', icon: RefreshCw }),
      ],
    },
    inlineError(model.status.error),
    report === null && model.status.error === null && progress('Looking for memory tools…'),
    model.checking && progress('Checking the tools…'),
    report && h('p', {}, report.decision.headline),
    report && report.candidates.length > 0 && list(report.candidates.map((candidate) => candidateRow(model, candidate))),
    report && report.ruleFiles.length > 0 && h('div', {}, h('h4', { class: 'subsection-title' }, 'Rule files'), lines(report.ruleFiles.map((file) => `${file.path} (${file.scope})`))),
    report && report.notes.length > 0 && lines(report.notes.map((note) => `${note.path}: ${note.message}`)),
    report?.bridge != null && h('p', { class: 'hint' }, report.bridge),
  );
}

function cliChoices(model: Memory): HTMLElement {
  return h(
    'fieldset',
    { class: 'field checks targets' },
    h('legend', { class: 'field-label' }, 'Agents'),
    ...MEMORY_CLIS.map(([id]) => checkbox(cliLabel(id, model.agents.agents), model.choice.clis.includes(id), (checked) => model.setCli(id, checked))),
  );
}

function previewPart(model: Memory, preview: Preview): HTMLElement {
  return h(
    'div',
    { class: 'review' },
    codeBlock(preview.preview),
    preview.skipped.length > 0 && lines(preview.skipped.map((skip) => `${cliLabel(skip.cli, model.agents.agents)}: ${skip.reason}`)),
    preview.notes.length > 0 && lines(preview.notes),
    h('div', { class: 'hint' }, `Memory bridge: backend "${preview.bridge.backend}", native capture "${preview.bridge.nativeCapture}"`),
    bar(button(model.busy ? 'Connecting…' : 'Connect', () => void model.connect(), { variant: 'primary', icon: Link, busy: model.busy, disabled: preview.clients.length === 0 })),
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
      { class: 'choices', role: 'radiogroup', 'aria-label': 'Note-taking model' },
      ...report.decision.models.map((choice) =>
        h(
          'label',
          { class: 'choice' },
          h('input', { type: 'radio', name: 'memory-model', checked: choice.id === model.install.model, onchange: () => model.setInstall({ model: choice.id }) }),
          h(
            'span',
            { class: 'choice-text' },
            h('span', { class: 'setting-label' }, choice.label),
            h('span', { class: 'hint' }, choice.detail),
            choice.keyEnv !== null && h('span', { class: 'hint' }, `Key: ${choice.keyEnv}`),
            choice.warning !== null && h('span', { class: 'hint status-warning' }, choice.warning),
          ),
        ),
      ),
    ),
    takesModel && field('Model (optional)', textInput('Model', model.install.modelId, (value) => model.setInstall({ modelId: value }))),
    bar(button(model.busy ? 'Installing…' : 'Install claude-mem', () => void model.installClaudeMem(), { variant: 'primary', icon: Download, busy: model.busy, disabled: !chosen })),
    model.busy && progress('Installing claude-mem; this can take a minute…'),
  );
}

function connectPart(model: Memory, report: StatusReport | null): HTMLElement | null {
  if (!report) return null;
  const offer = report.decision.kind === 'offer-claude-mem';
  const tools = model.offered(report);
  return section(
    offer ? 'Install claude-mem' : 'Connect a memory tool',
    !offer && tools.length > 1 &&
      field(
        'Memory tool',
        select(
          'Memory tool',
          tools.map((id) => [id, report.candidates.find((c) => c.id === id)?.name ?? id] as const),
          model.choice.tool,
          (id) => model.chooseTool(id),
        ),
      ),
    cliChoices(model),
    offer ? installPart(model, report) : bar(button('Preview', () => void model.showPreview(), { icon: Eye, disabled: model.busy || model.choice.tool === '' })),
    !offer && model.preview && previewPart(model, model.preview),
    inlineError(model.connectError),
  );
}

function receiptPart(model: Memory, receipt: Receipt): HTMLElement {
  return section(
    'Receipt',
    h('p', {}, 'Receipt id: ', h('code', {}, receipt.id)),
    receipt.clients.length > 0 && lines(receipt.clients.map((row) => `${cliLabel(row.cli, model.agents.agents)}: ${row.badge} (${row.mode})`), ''),
    receipt.files.length > 0 && lines(receipt.files.map((file) => `Wrote ${file}`)),
    receipt.commands.length > 0 && lines(receipt.commands.map((argv) => `Ran ${argvText(argv)}`)),
    receipt.health.length > 0 && lines(receipt.health.map((item) => `${item.ok ? '✓' : '✗'} ${item.label}`)),
    receipt.skipped.length > 0 && lines(receipt.skipped.map((skip) => `${cliLabel(skip.cli, model.agents.agents)}: ${skip.reason}`)),
    receipt.notes.length > 0 && lines(receipt.notes),
  );
}

function undoPart(model: Memory): HTMLElement {
  const undo = model.undo;
  return section(
    'Undo a connection',
    field('Receipt id', textInput('Receipt id', model.undoId, (value) => model.setUndoId(value))),
    bar(button(undo.kind === 'running' ? 'Undoing…' : 'Undo', () => void model.undoConnection(), { icon: Undo2, busy: undo.kind === 'running' })),
    undo.kind === 'done' && (undo.kept.length === 0 ? statusLine(UNDONE, { tone: 'success' }) : lines(undo.kept)),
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
    bar(button('Save', () => void model.saveBridge(), { icon: Save })),
    model.bridgeSaved && statusLine('Saved.', { tone: 'success' }),
    inlineError(model.bridgeError),
  );
}

export function memoryPage(model: Memory): HTMLElement[] {
  const report = model.status.value;
  return present(statusPart(model, report), connectPart(model, report), model.receipt && receiptPart(model, model.receipt), undoPart(model), bridgePart(model));
}
