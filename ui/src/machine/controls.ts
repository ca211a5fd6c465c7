// The machine session's controls: its state as the endpoint reports it
// (its "session" events and the status its methods answer), stop, sleep,
// wake and start again, checkpoints made and restored, and the status of
// the last request these controls sent, read back with request.status.
import { errorText } from '../bridge';
import { UNREADABLE_ANSWER } from '../contract/call';
import { fieldsOf, Observable, textOr } from '../views/observable';
import type { MachineEvent, RequestOptions } from './client';

export type MachineState = 'down' | 'up' | 'sleeping';

// What the controls need of the window's machine client.
export interface MachineRequests {
  request(method: string, params?: Record<string, unknown>, options?: RequestOptions): Promise<unknown>;
  onEvent(listener: (event: MachineEvent) => void): () => void;
}

export interface RequestStatus {
  requestId: string;
  method: string;
  // "running" or "done"; with "done", whether it succeeded and its error.
  status: string;
  ok: boolean | null;
  error: string | null;
}

const STATES: readonly string[] = ['down', 'up', 'sleeping'];

function stateOf(value: unknown): MachineState | null {
  const state = fieldsOf(value)?.state;
  return typeof state === 'string' && STATES.includes(state) ? (state as MachineState) : null;
}

function readStatus(value: unknown, method: string): RequestStatus {
  const fields = fieldsOf(value);
  const requestId = textOr(fields?.request_id, null);
  const status = textOr(fields?.status, null);
  if (requestId === null || status === null) throw new Error(UNREADABLE_ANSWER);
  return {
    requestId,
    method,
    status,
    ok: typeof fields?.ok === 'boolean' ? fields.ok : null,
    error: textOr(fields?.error, null),
  };
}

export class MachineControls extends Observable {
  state: MachineState | null = null;
  // Checkpoints made from this window, newest first.
  checkpoints: string[] = [];
  // The method being sent, while one is.
  busy: string | null = null;
  error: string | null = null;
  lastRequest: { method: string; requestId: string } | null = null;
  requestStatus: RequestStatus | null = null;

  constructor(
    private readonly machine: MachineRequests,
    private readonly newId: () => string,
  ) {
    super();
    machine.onEvent((event) => this.observe(event));
  }

  stop(): Promise<void> {
    return this.statusChange('machine.stop');
  }

  sleep(): Promise<void> {
    return this.statusChange('machine.sleep');
  }

  wake(): Promise<void> {
    return this.statusChange('machine.wake');
  }

  start(): Promise<void> {
    return this.statusChange('machine.start');
  }

  async checkpoint(): Promise<void> {
    await this.send('machine.checkpoint', {}, (answer) => {
      const id = textOr(fieldsOf(answer)?.id, null);
      if (id === null) throw new Error(UNREADABLE_ANSWER);
      this.remember(id);
    });
  }

  async restore(id: string): Promise<void> {
    const chosen = id.trim();
    if (chosen === '') {
      this.error = 'Choose a checkpoint first.';
      this.changed();
      return;
    }
    await this.send('machine.restore', { id: chosen }, (answer) => this.follow(answer));
  }

  // The endpoint's record of the last request these controls sent.
  async checkStatus(): Promise<void> {
    const last = this.lastRequest;
    if (last === null || this.busy !== null) return;
    this.busy = 'request.status';
    this.error = null;
    this.changed();
    try {
      this.requestStatus = readStatus(await this.machine.request('request.status', {}, { requestId: last.requestId }), last.method);
    } catch (error) {
      this.requestStatus = null;
      this.error = errorText(error);
    }
    this.busy = null;
    this.changed();
  }

  private statusChange(method: string): Promise<void> {
    return this.send(method, {}, (answer) => this.follow(answer));
  }

  // Sends one request with a request id of its own, kept for its status.
  private async send(method: string, params: Record<string, unknown>, take: (answer: unknown) => void): Promise<void> {
    if (this.busy !== null) return;
    const requestId = this.newId();
    this.busy = method;
    this.error = null;
    this.lastRequest = { method, requestId };
    this.requestStatus = null;
    this.changed();
    try {
      take(await this.machine.request(method, params, { requestId }));
    } catch (error) {
      this.error = errorText(error);
    }
    this.busy = null;
    this.changed();
  }

  private follow(status: unknown): void {
    const state = stateOf(status);
    if (state === null) throw new Error(UNREADABLE_ANSWER);
    this.state = state;
  }

  private remember(id: string): void {
    this.checkpoints = [id, ...this.checkpoints.filter((known) => known !== id)].slice(0, 20);
  }

  private observe(event: MachineEvent): void {
    if (event.kind === 'session') {
      const state = stateOf(event);
      if (state === null || state === this.state) return;
      this.state = state;
    } else if (event.kind === 'checkpoint' && typeof event.id === 'string') {
      this.remember(event.id);
    } else {
      return;
    }
    this.changed();
  }
}
