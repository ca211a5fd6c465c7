// One room's socket at the relay: hello, joined, pings, acknowledgements,
// the relay's errors and close codes, and reconnecting with growing waits.
import type { Timings } from './settings';

export type SocketState = 'stopped' | 'connecting' | 'joined' | 'waiting';
// Why a room ends for good.
export type EndReason = 'revoked' | 'replaced' | 'denied';

export interface WebSocketLike {
  readonly readyState: number;
  send(text: string): void;
  close(code?: number, reason?: string): void;
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onclose: ((event: { code: number; reason?: string }) => void) | null;
  onerror: ((event: unknown) => void) | null;
}

export type SocketFactory = (url: string) => WebSocketLike;

export interface RelayFrame {
  seq: number;
  nonce: string;
  box: string;
}

export interface McpCall {
  id: string;
  auth: string;
  body: string;
  sessionId?: string;
  protocolVersion?: string;
}

export interface SocketListener {
  frame?(frame: RelayFrame): void;
  peer?(role: 'daemon' | 'phone', up: boolean): void;
  mcp?(call: McpCall): void;
  undelivered?(): void;
  joined?(): void;
  ended?(reason: EndReason): void;
}

export interface SocketOptions {
  origin: string; // ws or wss origin
  room: string;
  daemonKey?: string;
  timings: Timings;
  connect: SocketFactory;
  listener: SocketListener;
  // A factor from 0 to 1 for the jitter of the waits.
  random?: () => number;
  now?: () => number;
  log?: (line: string) => void;
}

const OPEN = 1;
const CLOSE_RETRY = 4000;
const CLOSE_REPLACED = 4001;
const CLOSE_REVOKED = 4003;
const PING = JSON.stringify({ t: 'ping' });
const FINAL_REASONS: Record<string, EndReason> = { revoked: 'revoked', replaced: 'replaced', 'not allowed': 'denied' };
const RETRY_REASONS = new Set(['room full', 'unknown relay']);

type Message = Record<string, unknown>;

const isText = (value: unknown): value is string => typeof value === 'string';
const isOptionalText = (value: unknown) => value === undefined || typeof value === 'string';

// The relay's messages, with the fields each must carry; others are ignored.
function relayMessage(data: unknown): Message | null {
  if (typeof data !== 'string') return null;
  let message: unknown;
  try {
    message = JSON.parse(data);
  } catch {
    return null;
  }
  if (typeof message !== 'object' || message === null || Array.isArray(message)) return null;
  const m = message as Message;
  switch (m.t) {
    case 'joined':
      return typeof m.peers === 'number' && typeof m.authed === 'boolean' ? m : null;
    case 'peer':
      return (m.role === 'daemon' || m.role === 'phone') && typeof m.up === 'boolean' ? m : null;
    case 'frame':
      return typeof m.seq === 'number' && isText(m.nonce) && isText(m.box) ? m : null;
    case 'ack':
      return typeof m.delivered === 'number' ? m : null;
    case 'error':
      return isText(m.reason) ? m : null;
    case 'mcp':
      return isText(m.id) && isText(m.auth) && isText(m.body) && isOptionalText(m.sessionId) &&
        isOptionalText(m.protocolVersion)
        ? m
        : null;
    default:
      return null;
  }
}

export class RelaySocket {
  private socket: WebSocketLike | null = null;
  private stateValue: SocketState = 'stopped';
  private attempts = 0;
  private seq = 0;
  private lastHeard = 0;
  // Send times of frames still waiting for their ack, oldest first.
  private unacked: number[] = [];
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private pingTimer: ReturnType<typeof setInterval> | null = null;
  private ackTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly random: () => number;
  private readonly now: () => number;
  private readonly log: (line: string) => void;

  constructor(private readonly options: SocketOptions) {
    this.random = options.random ?? Math.random;
    this.now = options.now ?? Date.now;
    this.log = options.log ?? ((line) => console.warn(line));
  }

  get state(): SocketState {
    return this.stateValue;
  }

  get room(): string {
    return this.options.room;
  }

  start(): void {
    if (this.stateValue !== 'stopped') return;
    this.attempts = 0;
    this.connect();
  }

  // Says goodbye to the relay and stays closed.
  stop(): void {
    if (this.socket && this.stateValue === 'joined') this.sendText(JSON.stringify({ t: 'leave' }));
    this.shut(1000, 'bye');
  }

  // Only a joined socket sends; false when the frame could not go.
  sendFrame(nonce: string, box: string): boolean {
    if (this.stateValue !== 'joined') return false;
    this.seq += 1;
    if (!this.sendText(JSON.stringify({ t: 'frame', seq: this.seq, nonce, box }))) return false;
    this.unacked.push(this.now());
    if (this.unacked.length === 1) this.armAck();
    return true;
  }

  send(message: Message): boolean {
    return this.stateValue === 'joined' && this.sendText(JSON.stringify(message));
  }

  private connect(): void {
    this.stateValue = 'connecting';
    this.seq = 0;
    this.unacked = [];
    const url = `${this.options.origin}/?relayId=${encodeURIComponent(this.options.room)}`;
    let socket: WebSocketLike;
    try {
      socket = this.options.connect(url);
    } catch (error) {
      this.log(`relay socket could not open: ${String(error)}`);
      this.scheduleRetry();
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      this.lastHeard = this.now();
      const hello: Message = { t: 'hello', relayId: this.options.room, role: 'daemon' };
      if (this.options.daemonKey !== undefined) hello.key = this.options.daemonKey;
      this.sendText(JSON.stringify(hello));
    };
    socket.onmessage = (event) => this.received(event.data);
    socket.onerror = () => undefined;
    socket.onclose = (event) => this.closed(event.code);
  }

  private received(data: unknown): void {
    this.lastHeard = this.now();
    const message = relayMessage(data);
    if (!message) return;
    const { listener } = this.options;
    switch (message.t) {
      case 'joined':
        this.attempts = 0;
        this.stateValue = 'joined';
        this.startPings();
        listener.joined?.();
        return;
      case 'peer':
        listener.peer?.(message.role as 'daemon' | 'phone', message.up as boolean);
        return;
      case 'frame':
        listener.frame?.({ seq: message.seq as number, nonce: message.nonce as string, box: message.box as string });
        return;
      case 'ack':
        this.acknowledged(message.delivered as number);
        return;
      case 'error':
        this.relayError(message.reason as string);
        return;
      case 'mcp':
        listener.mcp?.({
          id: message.id as string,
          auth: message.auth as string,
          body: message.body as string,
          sessionId: message.sessionId as string | undefined,
          protocolVersion: message.protocolVersion as string | undefined,
        });
        return;
    }
  }

  private acknowledged(delivered: number): void {
    this.unacked.shift();
    this.clearAck();
    if (this.unacked.length > 0) this.armAck();
    if (delivered === 0) this.options.listener.undelivered?.();
  }

  private relayError(reason: string): void {
    const final = FINAL_REASONS[reason];
    if (final) {
      this.end(final);
    } else if (RETRY_REASONS.has(reason)) {
      this.socket?.close(CLOSE_RETRY, 'retry');
    } else {
      this.log(`relay error: ${reason}`);
    }
  }

  private closed(code: number): void {
    if (this.stateValue === 'stopped') return;
    this.detach();
    if (code === CLOSE_REVOKED) this.end('revoked');
    else if (code === CLOSE_REPLACED) this.end('replaced');
    else this.scheduleRetry();
  }

  private startPings(): void {
    this.clearPings();
    const { pingMs, ackMs } = this.options.timings;
    this.pingTimer = setInterval(() => {
      if (this.now() - this.lastHeard > 2 * pingMs + ackMs) this.recycle('silent');
      else this.sendText(PING);
    }, pingMs);
  }

  private armAck(): void {
    const waited = this.now() - this.unacked[0];
    this.ackTimer = setTimeout(() => this.recycle('no ack'), Math.max(0, this.options.timings.ackMs - waited));
  }

  private recycle(reason: string): void {
    const socket = this.detach();
    socket?.close(CLOSE_RETRY, reason);
    this.scheduleRetry();
  }

  private scheduleRetry(): void {
    this.clearTimers();
    this.stateValue = 'waiting';
    const { backoffMinMs, backoffMaxMs } = this.options.timings;
    const wait = Math.min(backoffMaxMs, backoffMinMs * 2 ** this.attempts) * (0.8 + 0.4 * this.random());
    this.attempts += 1;
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      this.connect();
    }, wait);
  }

  private end(reason: EndReason): void {
    this.shut(1000, reason);
    this.options.listener.ended?.(reason);
  }

  private shut(code: number, reason: string): void {
    this.stateValue = 'stopped';
    const socket = this.detach();
    try {
      socket?.close(code, reason);
    } catch {
      // Already closing.
    }
  }

  // Forgets the current socket: its later events change nothing.
  private detach(): WebSocketLike | null {
    this.clearTimers();
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      socket.onopen = null;
      socket.onmessage = null;
      socket.onclose = null;
    }
    return socket;
  }

  private sendText(text: string): boolean {
    if (!this.socket || this.socket.readyState !== OPEN) return false;
    try {
      this.socket.send(text);
      return true;
    } catch {
      return false;
    }
  }

  private clearAck(): void {
    if (this.ackTimer !== null) clearTimeout(this.ackTimer);
    this.ackTimer = null;
  }

  private clearPings(): void {
    if (this.pingTimer !== null) clearInterval(this.pingTimer);
    this.pingTimer = null;
  }

  private clearTimers(): void {
    this.clearAck();
    this.clearPings();
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.retryTimer = null;
  }
}
