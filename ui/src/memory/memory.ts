// The Memory settings category's state: the status report (optionally
// with a tool check), a connection chosen from it (preview, then connect;
// or the one-click claude-mem install with a note-taking model), the
// receipt, undo by receipt id, and the memory bridge settings.
//
// Nothing is connected before the user has seen the preview of exactly
// those CLIs: changing the tool or the CLIs drops it.
import { errorText } from '../bridge';
import type { KnownAgents } from '../chat/agents';
import type { Call } from '../contract/call';
import { Observable } from '../views/observable';
import {
  isReceiptId,
  readBridgeSettings,
  readKept,
  readPreview,
  readReceipt,
  readStatus,
  receiptIdOfError,
  type BridgeSettings,
  type ModelChoice,
  type Preview,
  type Receipt,
  type StatusReport,
} from './records';

export interface Part<T> {
  value: T | null;
  error: string | null;
}

export interface Choice {
  tool: string;
  clis: string[];
}

export interface Install {
  model: string;
  // The model id for providers that take one; blank leaves the default.
  modelId: string;
}

export type UndoState = { kind: 'idle' } | { kind: 'running' } | { kind: 'done'; kept: string[] } | { kind: 'failed'; error: string };

export const UNDONE = 'Every file was put back.';
export const NOT_A_RECEIPT_ID = 'A receipt id looks like 0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b.';

// The tool offered first: the only one, or the first candidate the
// catalogue knows.
export function defaultTool(report: StatusReport): string {
  if (report.decision.kind === 'offer-claude-mem') return 'claude-mem';
  const known = report.candidates.find((candidate) => candidate.known);
  return known?.id ?? report.candidates[0]?.id ?? '';
}

// The CLIs the found tool already shows up in, claude when none.
export function defaultClis(report: StatusReport, tool: string): string[] {
  const candidate = report.candidates.find((entry) => entry.id === tool);
  const clis: string[] = [];
  for (const evidence of candidate?.evidence ?? []) {
    if (evidence.cli !== 'machine' && !clis.includes(evidence.cli)) clis.push(evidence.cli);
  }
  return clis.length > 0 ? clis : ['claude'];
}

// The arguments of a claude-mem install with that model; a model id is
// passed only to the providers that take one, and only when typed.
export function installArgs(clis: string[], choice: ModelChoice, modelId: string): { tool: string; clis: string[]; provider: string; model: string | null } {
  const takesModel = choice.providerFlag === 'gemini' || choice.providerFlag === 'openrouter';
  const trimmed = modelId.trim();
  return { tool: 'claude-mem', clis, provider: choice.providerFlag, model: takesModel && trimmed !== '' ? trimmed : null };
}

export class Memory extends Observable {
  status: Part<StatusReport> = { value: null, error: null };
  checking = false;
  choice: Choice = { tool: '', clis: [] };
  install: Install = { model: '', modelId: '' };
  preview: Preview | null = null;
  busy = false;
  // The last connection's receipt, or its error.
  receipt: Receipt | null = null;
  connectError: string | null = null;
  undoId = '';
  undo: UndoState = { kind: 'idle' };
  bridge: Part<BridgeSettings> = { value: null, error: null };
  bridgeDraft: BridgeSettings = { backend: '', nativeCapture: '', noteModel: '' };
  bridgeSaved = false;
  bridgeError: string | null = null;

  constructor(
    private readonly call: Call,
    private readonly projectFolder: () => string | null = () => null,
    // Whose names the page gives the agents.
    readonly agents: KnownAgents = { agents: [] },
  ) {
    super();
  }

  async refresh(check = false): Promise<void> {
    this.checking = check;
    this.changed();
    const [status, bridge] = await Promise.all([
      this.load(async () => readStatus(await this.call('memory_status', { check, cwd: this.projectFolder() }))),
      this.load(async () => readBridgeSettings(await this.call('memory_bridge_get'))),
    ]);
    this.checking = false;
    this.status = status;
    this.bridge = bridge;
    if (bridge.value) this.bridgeDraft = { ...bridge.value };
    if (status.value && (this.choice.tool === '' || !this.offered(status.value).includes(this.choice.tool))) {
      const tool = defaultTool(status.value);
      this.choice = { tool, clis: defaultClis(status.value, tool) };
      this.preview = null;
    }
    if (status.value && this.install.model === '') this.install = { model: status.value.decision.models[0]?.id ?? '', modelId: '' };
    this.changed();
  }

  check(): Promise<void> {
    return this.refresh(true);
  }

  // The tools the user may connect from this report.
  offered(report: StatusReport): string[] {
    if (report.decision.kind === 'offer-claude-mem') return ['claude-mem'];
    return report.candidates.filter((candidate) => candidate.known).map((candidate) => candidate.id);
  }

  private async load<T>(read: () => Promise<T>): Promise<Part<T>> {
    try {
      return { value: await read(), error: null };
    } catch (error) {
      return { value: null, error: errorText(error) };
    }
  }

  chooseTool(tool: string): void {
    const clis = this.status.value ? defaultClis(this.status.value, tool) : this.choice.clis;
    this.setChoice({ tool, clis });
  }

  setCli(cli: string, on: boolean): void {
    const clis = this.choice.clis.filter((id) => id !== cli);
    this.setChoice({ ...this.choice, clis: on ? [...clis, cli] : clis });
  }

  private setChoice(choice: Choice): void {
    this.choice = choice;
    this.preview = null;
    this.connectError = null;
    this.changed();
  }

  setInstall(update: Partial<Install>): void {
    this.install = { ...this.install, ...update };
    this.changed();
  }

  async showPreview(): Promise<void> {
    const choice = this.choice;
    await this.run(async () => {
      const preview = readPreview(await this.call('memory_preview', { tool: choice.tool, clis: choice.clis }));
      if (this.choice === choice) this.preview = preview;
    });
  }

  // Connects exactly what the preview showed.
  async connect(): Promise<void> {
    if (!this.preview) return;
    const { tool, clis } = this.choice;
    await this.connection(() => this.call('memory_connect', { tool, clis }));
  }

  async installClaudeMem(): Promise<void> {
    const choice = this.status.value?.decision.models.find((model) => model.id === this.install.model);
    if (!choice) return;
    const args = installArgs(this.choice.clis, choice, this.install.modelId);
    await this.connection(() => this.call('memory_install', args));
  }

  private async connection(send: () => Promise<unknown>): Promise<void> {
    this.receipt = null;
    await this.run(async () => {
      this.receipt = readReceipt(await send());
      this.preview = null;
      this.undoId = this.receipt.id;
      this.undo = { kind: 'idle' };
    });
    const failedId = this.connectError ? receiptIdOfError(this.connectError) : null;
    if (failedId) {
      this.undoId = failedId;
      this.undo = { kind: 'idle' };
      this.changed();
    }
    if (this.receipt) await this.refresh();
  }

  private async run(work: () => Promise<void>): Promise<void> {
    this.busy = true;
    this.connectError = null;
    this.changed();
    try {
      await work();
    } catch (error) {
      this.connectError = errorText(error);
    }
    this.busy = false;
    this.changed();
  }

  setUndoId(id: string): void {
    this.undoId = id;
    this.undo = { kind: 'idle' };
  }

  // The program refuses any other id too; saying so here saves a round trip.
  async undoConnection(): Promise<void> {
    const id = this.undoId.trim();
    if (!isReceiptId(id)) {
      this.undo = { kind: 'failed', error: NOT_A_RECEIPT_ID };
      this.changed();
      return;
    }
    this.undo = { kind: 'running' };
    this.changed();
    try {
      this.undo = { kind: 'done', kept: readKept(await this.call('memory_uninstall', { receipt: id })) };
      if (this.receipt?.id === id) this.receipt = null;
    } catch (error) {
      this.undo = { kind: 'failed', error: errorText(error) };
    }
    this.changed();
    if (this.undo.kind === 'done') await this.refresh();
  }

  // Typed into the bridge form; the page is not redrawn so the field keeps
  // its focus.
  editBridge(update: Partial<BridgeSettings>): void {
    this.bridgeDraft = { ...this.bridgeDraft, ...update };
    this.bridgeSaved = false;
  }

  async saveBridge(): Promise<void> {
    const { backend, nativeCapture, noteModel } = this.bridgeDraft;
    this.bridgeError = null;
    this.bridgeSaved = false;
    try {
      await this.call('memory_bridge_set', { backend, nativeCapture, noteModel });
      this.bridgeSaved = true;
    } catch (error) {
      this.bridgeError = errorText(error);
    }
    this.changed();
    if (this.bridgeSaved) await this.refresh();
  }
}
