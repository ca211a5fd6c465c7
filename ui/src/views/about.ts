// The About page's parts beside the version and updates: the local engine's
// state, started again on request when it has failed, and the
// troubleshooting report for a support request.
import { errorText } from '../bridge';
import { UNREADABLE_ANSWER, type Call } from '../contract/call';
import type { EngineClient } from '../engine/client';
import { fieldsOf, Observable } from './observable';
import { present } from './parts';
import { button, codeBlock, inlineError, progress, statusLine, toolbar } from '../kit';
import { Copy, FileCode, RefreshCw } from '../kit/icons';

export type EngineState =
  | { kind: 'unknown' }
  | { kind: 'checking' }
  | { kind: 'starting' }
  | { kind: 'running' }
  | { kind: 'failed'; message: string };

export function engineStateText(state: EngineState): string {
  switch (state.kind) {
    case 'unknown':
      return '';
    case 'checking':
      return 'Checking…';
    case 'starting':
      return 'Starting…';
    case 'running':
      return 'Running';
    case 'failed':
      return state.message;
  }
}

export class EngineStatus extends Observable {
  state: EngineState = { kind: 'unknown' };

  constructor(private readonly engine: Pick<EngineClient, 'engineRequest' | 'engineStart'>) {
    super();
  }

  // Asks the engine's health; never starts it.
  async check(): Promise<void> {
    if (this.state.kind === 'checking' || this.state.kind === 'starting') return;
    this.set({ kind: 'checking' });
    this.set(await this.health());
  }

  async startAgain(): Promise<void> {
    if (this.state.kind !== 'failed') return;
    this.set({ kind: 'starting' });
    try {
      await this.engine.engineStart();
    } catch (error) {
      this.set({ kind: 'failed', message: errorText(error) });
      return;
    }
    this.set(await this.health());
  }

  private async health(): Promise<EngineState> {
    try {
      const reply = await this.engine.engineRequest('GET', '/v0/health');
      if (reply.status === 200 && fieldsOf(reply.body)?.ok === true) return { kind: 'running' };
      return { kind: 'failed', message: `The local engine is not healthy (status ${reply.status}).` };
    } catch (error) {
      return { kind: 'failed', message: errorText(error) };
    }
  }

  private set(state: EngineState): void {
    this.state = state;
    this.changed();
  }
}

export type ReportState =
  | { kind: 'idle' }
  | { kind: 'making' }
  | { kind: 'ready'; text: string }
  | { kind: 'failed'; error: string };

export class TroubleshootingReport extends Observable {
  state: ReportState = { kind: 'idle' };
  copied = false;
  copyError: string | null = null;

  constructor(
    private readonly call: Call,
    private readonly projectFolder: () => string | null,
  ) {
    super();
  }

  async make(): Promise<void> {
    if (this.state.kind === 'making') return;
    this.set({ kind: 'making' });
    try {
      const text = await this.call('troubleshooting_report', { cwd: this.projectFolder() });
      if (typeof text !== 'string') throw new Error(UNREADABLE_ANSWER);
      this.set({ kind: 'ready', text });
    } catch (error) {
      this.set({ kind: 'failed', error: errorText(error) });
    }
  }

  async copy(write: (text: string) => Promise<void>): Promise<void> {
    if (this.state.kind !== 'ready') return;
    try {
      await write(this.state.text);
      this.copied = true;
    } catch (error) {
      this.copyError = errorText(error);
    }
    this.changed();
  }

  private set(state: ReportState): void {
    this.state = state;
    this.copied = false;
    this.copyError = null;
    this.changed();
  }
}

export function engineControl(status: EngineStatus): HTMLElement {
  const { state } = status;
  return toolbar(
    state.kind === 'starting' || state.kind === 'checking' ? progress(engineStateText(state)) : statusLine(engineStateText(state), { tone: state.kind === 'failed' ? 'danger' : state.kind === 'running' ? 'success' : undefined }),
    state.kind === 'failed' && button('Start again', () => void status.startAgain(), { icon: RefreshCw }),
  );
}

function clipboardWrite(text: string): Promise<void> {
  return navigator.clipboard.writeText(text);
}

// The buttons for the About page's row, and the report below it.
export function reportControls(report: TroubleshootingReport): HTMLElement {
  const { state } = report;
  return toolbar(
    button('Make troubleshooting report', () => void report.make(), { icon: FileCode, busy: state.kind === 'making' }),
    state.kind === 'ready' && button(report.copied ? 'Copied' : 'Copy', () => void report.copy(clipboardWrite), { icon: Copy }),
  );
}

export function reportBody(report: TroubleshootingReport): HTMLElement[] {
  const { state } = report;
  return present(
    state.kind === 'making' && progress('Collecting…'),
    state.kind === 'failed' && inlineError(state.error),
    inlineError(report.copyError),
    state.kind === 'ready' && codeBlock(state.text, { class: 'report-text' }),
  );
}
