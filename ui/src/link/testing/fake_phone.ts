/// <reference types="node" />
// A phone for tests: reads a pairing link, joins the room at the relay as
// "phone", says hello with the one-time code, checks the welcome and then
// talks over the sealed channel. Written from the link's message tables
// alone; it shares no code with the link.
import { createHash } from 'node:crypto';
import nacl from 'tweetnacl';
import WebSocket from 'ws';

// The pair-code label both ends use.
const LABEL = 'corvandel-pair-v1:';
const CODE_ALPHABET = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
const WHOLE_LIMIT = 32 * 1024;
const PIECE = 24 * 1024;

export interface PairingLink {
  room: string;
  key: Uint8Array;
  token: string;
  relay: string;
}

export interface Welcome {
  k: 'welcome';
  v: number;
  re: string;
  eph: string;
  device: string;
  fp: string;
  roomKey: string;
}

type Message = Record<string, unknown> & { k: string };

export function b64(bytes: Uint8Array): string {
  return Buffer.from(bytes).toString('base64url');
}

export function unb64(text: string): Uint8Array {
  return new Uint8Array(Buffer.from(text, 'base64url'));
}

export function parseLink(link: string): PairingLink {
  const url = new URL(link);
  if (url.protocol !== 'corvandel:' || url.host !== 'pair') throw new Error(`not a pairing link: ${link}`);
  const keys = [...url.searchParams.keys()];
  if (keys.join(',') !== 'v,room,key,token,relay' || url.searchParams.get('v') !== '1') {
    throw new Error(`unexpected query: ${keys.join(',')}`);
  }
  return {
    room: url.searchParams.get('room')!,
    key: unb64(url.searchParams.get('key')!),
    token: url.searchParams.get('token')!,
    relay: url.searchParams.get('relay')!,
  };
}

export function expectedPairCode(key: Uint8Array): string {
  const digest = createHash('sha512').update(Buffer.concat([Buffer.from(LABEL, 'ascii'), Buffer.from(key)])).digest();
  const top = digest.readUInt32BE(0);
  let code = '';
  for (let shift = 27; shift >= 2; shift -= 5) code += CODE_ALPHABET[(top >>> shift) & 31];
  return code;
}

interface Waiter {
  match: (message: Message) => boolean;
  resolve: (message: Message) => void;
}

export class FakePhone {
  readonly received: Message[] = [];
  // Raw frames from the desktop, as the relay passed them.
  readonly frames: Array<{ nonce: string; box: string }> = [];
  readonly presence: Array<{ role: string; up: boolean }> = [];
  sent = 0;
  hellos = 0;
  welcome: Welcome | null = null;
  private socket: WebSocket | null = null;
  private shared: Uint8Array | null = null;
  private ephemeral = nacl.box.keyPair();
  private lastFromDesk = 0;
  private readonly pieces = new Map<string, Uint8Array[]>();
  private readonly waiters: Waiter[] = [];
  private lastFrameSent: { nonce: string; box: string } | null = null;

  // The same keys make the same phone again, as after a restart.
  constructor(
    readonly link: PairingLink,
    readonly keys: nacl.BoxKeyPair = nacl.box.keyPair(),
  ) {}

  // Joins the room; resolves with the relay's "joined".
  async join(roomKey?: string): Promise<Record<string, unknown>> {
    const socket = new WebSocket(`${this.link.relay}/?relayId=${this.link.room}`);
    this.socket = socket;
    const joined = new Promise<Record<string, unknown>>((resolve, reject) => {
      socket.on('message', (data) => {
        const message = JSON.parse(data.toString()) as Record<string, unknown>;
        if (message.t === 'joined') resolve(message);
        else if (message.t === 'error') reject(new Error(String(message.reason)));
        else this.fromRelay(message);
      });
      socket.on('error', reject);
    });
    await new Promise((resolve, reject) => {
      socket.once('open', resolve);
      socket.once('error', reject);
    });
    const hello: Record<string, unknown> = { t: 'hello', relayId: this.link.room, role: 'phone' };
    if (roomKey) hello.key = roomKey;
    socket.send(JSON.stringify(hello));
    return joined;
  }

  close(): void {
    this.socket?.close(1000, 'bye');
    this.socket = null;
  }

  // Sends a hello (with the code when given); a fresh ephemeral key each time.
  sayHello(options: { otp?: string; name?: string; n?: number } = {}): void {
    this.ephemeral = nacl.box.keyPair();
    this.hellos = options.n ?? this.hellos + 1;
    const hello: Record<string, unknown> = { k: 'hello', v: 1, n: this.hellos, eph: b64(this.ephemeral.publicKey) };
    if (options.otp !== undefined) hello.otp = options.otp;
    if (options.name !== undefined) hello.name = options.name;
    // A hello starts a new channel: both ends count from 1 again.
    this.sent = 1;
    this.lastFromDesk = 0;
    const content = Buffer.from(JSON.stringify({ s: this.sent, from: 'phone', m: hello }));
    const nonce = nacl.randomBytes(24);
    const sealed = nacl.box(content, nonce, this.link.key, this.keys.secretKey);
    const box = new Uint8Array(32 + sealed.length);
    box.set(this.keys.publicKey);
    box.set(sealed, 32);
    this.shared = null;
    this.sendFrame(b64(nonce), b64(box));
  }

  // Hello, then the welcome; fails when the welcome does not check out.
  async pair(options: { otp?: string; name?: string; n?: number } = {}): Promise<Welcome> {
    const welcome = this.nextMessage((message) => message.k === 'welcome');
    this.sayHello({ otp: this.link.token, ...options });
    return (await welcome) as unknown as Welcome;
  }

  // Sends a message over the channel, cut into pieces past 32 KiB.
  send(message: Message): void {
    const text = Buffer.from(JSON.stringify(message));
    if (text.length <= WHOLE_LIMIT) {
      this.sendSealed({ m: message });
      return;
    }
    const id = b64(nacl.randomBytes(9));
    const n = Math.ceil(text.length / PIECE);
    for (let i = 0; i < n; i++) this.sendSealed({ f: { id, i, n, d: b64(text.subarray(i * PIECE, (i + 1) * PIECE)) } });
  }

  async request(method: string, path: string, body?: unknown, id = `r${Math.random()}`): Promise<Message> {
    const answer = this.nextMessage((message) => message.k === 'res' && message.id === id);
    this.send({ k: 'req', id, method, path, body });
    return answer;
  }

  // The last frame sent, again, exactly.
  replayLast(): void {
    if (this.lastFrameSent) this.sendFrame(this.lastFrameSent.nonce, this.lastFrameSent.box);
  }

  // A frame with a number that went before.
  sendNumbered(s: number, message: Message): void {
    const saved = this.sent;
    this.sent = s - 1;
    this.sendSealed({ m: message });
    this.sent = Math.max(saved, s);
  }

  nextMessage(match: (message: Message) => boolean): Promise<Message> {
    return new Promise((resolve) => this.waiters.push({ match, resolve }));
  }

  private sendSealed(body: Record<string, unknown>): void {
    if (!this.shared) throw new Error('no channel');
    this.sent += 1;
    const nonce = nacl.randomBytes(24);
    const box = nacl.box.after(Buffer.from(JSON.stringify({ s: this.sent, from: 'phone', ...body })), nonce, this.shared);
    this.sendFrame(b64(nonce), b64(box));
  }

  private sendFrame(nonce: string, box: string): void {
    this.lastFrameSent = { nonce, box };
    this.socket?.send(JSON.stringify({ t: 'frame', seq: 0, nonce, box }));
  }

  private fromRelay(message: Record<string, unknown>): void {
    if (message.t === 'peer') this.presence.push({ role: String(message.role), up: Boolean(message.up) });
    if (message.t !== 'frame') return;
    const nonce = unb64(String(message.nonce));
    const box = unb64(String(message.box));
    this.frames.push({ nonce: String(message.nonce), box: String(message.box) });
    const opened = this.shared ? nacl.box.open.after(box, nonce, this.shared) : null;
    const content = opened ?? nacl.box.open(box, nonce, this.link.key, this.keys.secretKey);
    if (!content) return;
    const frame = JSON.parse(Buffer.from(content).toString('utf8'));
    if (frame.from !== 'desk' || !(frame.s > this.lastFromDesk)) return;
    this.lastFromDesk = frame.s;
    if (!opened) {
      this.welcomed(frame.m);
      return;
    }
    const whole = frame.m ?? this.gather(frame.f);
    if (whole) this.deliver(whole);
  }

  private welcomed(welcome: Welcome): void {
    if (welcome?.k !== 'welcome' || welcome.re !== b64(this.ephemeral.publicKey)) return;
    if (welcome.fp !== expectedPairCode(this.link.key)) throw new Error(`pair code ${welcome.fp} does not match`);
    this.welcome = welcome;
    this.shared = nacl.box.before(unb64(welcome.eph), this.ephemeral.secretKey);
    this.deliver(welcome as unknown as Message);
  }

  private gather(piece: { id: string; i: number; n: number; d: string }): Message | null {
    const parts = this.pieces.get(piece.id) ?? new Array<Uint8Array>(piece.n);
    parts[piece.i] = unb64(piece.d);
    this.pieces.set(piece.id, parts);
    if (parts.filter(Boolean).length < piece.n) return null;
    this.pieces.delete(piece.id);
    return JSON.parse(Buffer.concat(parts).toString('utf8'));
  }

  private deliver(message: Message): void {
    this.received.push(message);
    for (let i = 0; i < this.waiters.length; ) {
      if (this.waiters[i].match(message)) this.waiters.splice(i, 1)[0].resolve(message);
      else i += 1;
    }
  }
}
