import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TIMINGS } from './settings';
import { RelaySocket, type EndReason, type SocketListener, type WebSocketLike } from './socket';

// A socket the test opens, answers and closes by hand.
class ScriptedSocket implements WebSocketLike {
  readyState = 0;
  sent: string[] = [];
  closedWith: { code?: number; reason?: string } | null = null;
  onopen: WebSocketLike['onopen'] = null;
  onmessage: WebSocketLike['onmessage'] = null;
  onclose: WebSocketLike['onclose'] = null;
  onerror: WebSocketLike['onerror'] = null;

  constructor(readonly url: string) {}

  send(text: string): void {
    this.sent.push(text);
  }

  close(code?: number, reason?: string): void {
    this.closedWith = { code, reason };
    this.readyState = 3;
    this.onclose?.({ code: code ?? 1005 });
  }

  open(): void {
    this.readyState = 1;
    this.onopen?.({});
  }

  hear(message: Record<string, unknown>): void {
    this.onmessage?.({ data: JSON.stringify(message) });
  }

  drop(code: number): void {
    this.readyState = 3;
    this.onclose?.({ code });
  }
}

let sockets: ScriptedSocket[];
let ended: EndReason[];

function relaySocket(listener: SocketListener = {}): RelaySocket {
  return new RelaySocket({
    origin: 'wss://relay.test',
    room: 'room1',
    daemonKey: 'dk',
    timings: TIMINGS,
    connect: (url) => {
      const socket = new ScriptedSocket(url);
      sockets.push(socket);
      return socket;
    },
    listener: { ended: (reason) => ended.push(reason), ...listener },
    random: () => 0.5,
    now: () => Date.now(),
    log: () => undefined,
  });
}

function joined(socket: ScriptedSocket): void {
  socket.open();
  socket.hear({ t: 'joined', peers: 0, authed: true });
}

const last = () => sockets[sockets.length - 1];

beforeEach(() => {
  vi.useFakeTimers();
  sockets = [];
  ended = [];
});
afterEach(() => vi.useRealTimers());

describe('relay socket', () => {
  it('says hello on open and sends frames only once joined, numbered from 1 per connection', () => {
    const socket = relaySocket();
    socket.start();
    expect(last().url).toBe('wss://relay.test/?relayId=room1');
    last().open();
    expect(last().sent).toEqual(['{"t":"hello","relayId":"room1","role":"daemon","key":"dk"}']);
    expect(socket.sendFrame('n', 'b')).toBe(false);
    last().hear({ t: 'joined', peers: 1, authed: true });
    expect(socket.state).toBe('joined');
    socket.sendFrame('n', 'b');
    socket.sendFrame('n', 'b');
    expect(last().sent.slice(1).map((text) => JSON.parse(text).seq)).toEqual([1, 2]);
  });

  it('waits 0.5 s, 1 s, 2 s … up to 30 s between attempts after abnormal closes', () => {
    const socket = relaySocket();
    socket.start();
    const waits: number[] = [];
    for (let attempt = 0; attempt < 8; attempt++) {
      last().drop(1006);
      expect(socket.state).toBe('waiting');
      const before = sockets.length;
      const started = Date.now();
      while (sockets.length === before) vi.advanceTimersByTime(50);
      waits.push(Date.now() - started);
    }
    expect(waits).toEqual([500, 1000, 2000, 4000, 8000, 16000, 30000, 30000]);
    // Joining resets the count.
    joined(last());
    last().drop(1006);
    const before = sockets.length;
    vi.advanceTimersByTime(500);
    expect(sockets.length).toBe(before + 1);
  });

  it('spreads the waits by a factor from 0.8 to 1.2', () => {
    for (const [random, wait] of [
      [0, 400],
      [1, 600],
    ]) {
      sockets = [];
      const socket = new RelaySocket({
        origin: 'wss://relay.test',
        room: 'r',
        timings: TIMINGS,
        connect: (url) => {
          const made = new ScriptedSocket(url);
          sockets.push(made);
          return made;
        },
        listener: {},
        random: () => random,
      });
      socket.start();
      last().drop(1006);
      vi.advanceTimersByTime(wait - 1);
      expect(sockets).toHaveLength(1);
      vi.advanceTimersByTime(1);
      expect(sockets).toHaveLength(2);
      socket.stop();
    }
  });

  it.each([
    ['close 4001', (s: ScriptedSocket) => s.drop(4001), 'replaced'],
    ['close 4003', (s: ScriptedSocket) => s.drop(4003), 'revoked'],
    ['error revoked', (s: ScriptedSocket) => s.hear({ t: 'error', reason: 'revoked' }), 'revoked'],
    ['error replaced', (s: ScriptedSocket) => s.hear({ t: 'error', reason: 'replaced' }), 'replaced'],
    ['error not allowed', (s: ScriptedSocket) => s.hear({ t: 'error', reason: 'not allowed' }), 'denied'],
  ])('ends the room for good on %s', (_, act, reason) => {
    const socket = relaySocket();
    socket.start();
    joined(last());
    act(last());
    expect(ended).toEqual([reason]);
    expect(socket.state).toBe('stopped');
    vi.advanceTimersByTime(120_000);
    expect(sockets).toHaveLength(1);
  });

  it.each(['room full', 'unknown relay'])('closes with 4000 and tries again on "%s"', (reason) => {
    const socket = relaySocket();
    socket.start();
    joined(last());
    last().hear({ t: 'error', reason });
    expect(last().closedWith).toEqual({ code: 4000, reason: 'retry' });
    expect(socket.state).toBe('waiting');
    vi.advanceTimersByTime(500);
    expect(sockets).toHaveLength(2);
  });

  it('recycles a socket whose frame is not acknowledged within 5 s, and reports undelivered frames', () => {
    let undelivered = 0;
    const socket = relaySocket({ undelivered: () => (undelivered += 1) });
    socket.start();
    joined(last());
    socket.sendFrame('n', 'b');
    vi.advanceTimersByTime(4000);
    last().hear({ t: 'ack', delivered: 0 });
    expect(undelivered).toBe(1);
    vi.advanceTimersByTime(10_000);
    expect(sockets).toHaveLength(1);
    socket.sendFrame('n', 'b');
    vi.advanceTimersByTime(5000);
    expect(sockets[0].closedWith).toEqual({ code: 4000, reason: 'no ack' });
    expect(socket.state).toBe('waiting');
  });

  it('pings every 20 s and recycles a socket silent for more than 45 s', () => {
    const socket = relaySocket();
    socket.start();
    joined(last());
    vi.advanceTimersByTime(20_000);
    expect(last().sent[last().sent.length - 1]).toBe('{"t":"ping"}');
    last().hear({ t: 'peer', role: 'phone', up: true });
    // Last heard at 20 s: the pings at 40 s and 60 s find it quiet for 40 s.
    vi.advanceTimersByTime(40_000);
    expect(sockets[0].closedWith).toBeNull();
    vi.advanceTimersByTime(20_000);
    expect(sockets[0].closedWith).toEqual({ code: 4000, reason: 'silent' });
    expect(socket.state).toBe('waiting');
  });

  it('says leave and closes with 1000 "bye" when stopped, and stays closed', () => {
    const socket = relaySocket();
    socket.start();
    joined(last());
    socket.stop();
    expect(sockets[0].sent[sockets[0].sent.length - 1]).toBe('{"t":"leave"}');
    expect(sockets[0].closedWith).toEqual({ code: 1000, reason: 'bye' });
    vi.advanceTimersByTime(120_000);
    expect(sockets).toHaveLength(1);
    expect(socket.state).toBe('stopped');
  });

  it('ignores messages of unknown kinds or with fields of the wrong type', () => {
    const frames: unknown[] = [];
    const socket = relaySocket({ frame: (frame) => frames.push(frame) });
    socket.start();
    joined(last());
    last().hear({ t: 'frame', seq: '1', nonce: 'n', box: 'b' });
    last().hear({ t: 'whatever' });
    last().hear({ t: 'frame', seq: 3, nonce: 'n', box: 'b' });
    expect(frames).toEqual([{ seq: 3, nonce: 'n', box: 'b' }]);
  });
});
