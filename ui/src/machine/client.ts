// The page's one client of the machine endpoint. It subscribes once, starts
// the machine, and sends every request with a fresh id and a fresh client
// request id; each reply event settles the request with its id, chat events
// go to the turn that asked for them, and every other event goes to the
// listeners. The chat panes and the workspace panels share one client: the
// endpoint keeps a single listener, so a second subscription would take the
// events away from the first.
import { errorText } from '../bridge';
import { randomUuid } from '../uuid';

export const NO_REPLY_ERROR = 'The machine could not run that request';

export interface MachineRequest {
  id: string;
  method: string;
  projectRoot: string | null;
  params: Record<string, unknown>;
}

// How requests and events travel: in the window, the machine_subscribe and
// machine_request commands.
export interface MachineTransport {
  subscribe(onEvent: (message: unknown) => void): Promise<void>;
  send(request: MachineRequest): Promise<void>;
}

export type MachineEvent = Record<string, unknown> & { kind: string };
export type EventListener = (event: MachineEvent) => void;
export type ChatListener = (event: unknown) => void;

interface Pending {
  resolve(result: unknown): void;
  reject(error: Error): void;
  onChat?: ChatListener;
}

export interface RequestOptions {
  projectRoot?: string | null;
  // The client request id to send; a fresh one when none is given.
  requestId?: string;
  // Receives the events of a chat turn sent with chats.send.
  onChat?: ChatListener;
}

export class MachineError extends Error {}

// A channel message is the event's JSON text, or the value itself.
export function readEvent(message: unknown): MachineEvent | null {
  let value = message;
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value);
    } catch {
      return null;
    }
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
  const kind = (value as Record<string, unknown>).kind;
  return typeof kind === 'string' ? (value as MachineEvent) : null;
}

export class MachineClient {
  private readonly pending = new Map<string, Pending>();
  private readonly listeners = new Set<EventListener>();
  private ready: Promise<void> | null = null;

  constructor(
    private readonly transport: MachineTransport,
    private readonly uuid: () => string = randomUuid,
    private readonly report: (text: string) => void = (text) => console.error(text),
  ) {}

  // Subscribes once and then starts the machine; later calls share the
  // first. A failed subscription is tried again by the next call.
  start(): Promise<void> {
    if (!this.ready) {
      // Requests wait for the start's reply: a chat turn sent before the
      // machine is up would be refused.
      this.ready = this.transport
        .subscribe((message) => this.receive(message))
        .then(() => this.send('machine.start', {}, {}))
        .then(
          () => undefined,
          (error) => {
            if (error instanceof MachineError) this.report(`machine.start failed: ${errorText(error)}`);
            else throw error;
          },
        );
      this.ready.catch(() => (this.ready = null));
    }
    return this.ready;
  }

  // Listens to the machine's own events; returns the function that stops.
  onEvent(listener: EventListener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  async request(method: string, params: Record<string, unknown> = {}, options: RequestOptions = {}): Promise<unknown> {
    await this.start();
    return this.send(method, params, options);
  }

  // Tells the machine something; a failure is only logged.
  note(note: Record<string, unknown>): void {
    this.request('machine.note', { note }).catch((error) => this.report(`machine.note failed: ${errorText(error)}`));
  }

  get waiting(): number {
    return this.pending.size;
  }

  private send(method: string, params: Record<string, unknown>, options: RequestOptions): Promise<unknown> {
    const request: MachineRequest = {
      id: this.uuid(),
      method,
      projectRoot: options.projectRoot ?? null,
      params: { request_id: options.requestId ?? this.uuid(), ...params },
    };
    return new Promise((resolve, reject) => {
      this.pending.set(request.id, { resolve, reject, onChat: options.onChat });
      this.transport.send(request).catch((error) => {
        if (this.pending.delete(request.id)) reject(new MachineError(errorText(error)));
      });
    });
  }

  private receive(message: unknown): void {
    const event = readEvent(message);
    if (!event) return;
    if (event.kind === 'reply' && typeof event.id === 'string') {
      this.settle(event);
      return;
    }
    if (event.kind === 'chat' && typeof event.id === 'string') {
      this.pending.get(event.id)?.onChat?.(event.event);
      return;
    }
    for (const listener of [...this.listeners]) {
      try {
        listener(event);
      } catch (error) {
        this.report(`machine event listener failed: ${errorText(error)}`);
      }
    }
  }

  private settle(reply: MachineEvent): void {
    const id = reply.id as string;
    const pending = this.pending.get(id);
    if (!pending) return;
    this.pending.delete(id);
    if (reply.ok === true) pending.resolve(reply.result ?? null);
    else pending.reject(new MachineError(typeof reply.error === 'string' && reply.error !== '' ? reply.error : NO_REPLY_ERROR));
  }
}
