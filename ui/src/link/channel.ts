// The sealed channel between the desktop and one phone: numbered frames in
// NaCl boxes under the channel's shared key, long messages cut into pieces,
// replays and stale frames dropped.
import nacl from 'tweetnacl';
import { fromBase64url, fromUtf8, randomBytes, toBase64url, utf8 } from './encoding';

export type Role = 'desk' | 'phone';
export type LinkMessage = Record<string, unknown> & { k: string };

export interface SealedFrame {
  nonce: string;
  box: string;
}

export const WHOLE_LIMIT = 32 * 1024;
export const PIECE_SIZE = 24 * 1024;
export const MAX_PIECES = 160;
const NONCE_WINDOW = 4096;
const MAX_PARTIAL = 4;
const PARTIAL_MS = 60_000;
const FRAGMENT_ID = /^[A-Za-z0-9_-]{1,24}$/;

export const TOO_LARGE = 'This answer is too large to send to your phone.';

interface Partial {
  n: number;
  pieces: Array<Uint8Array | undefined>;
  count: number;
  started: number;
}

// The frame object inside a box: `s`, `from`, and `m` or `f`.
export interface FrameContent {
  s: number;
  from: Role;
  m?: LinkMessage;
  f?: { id: string; i: number; n: number; d: string };
}

function isMessage(value: unknown): value is LinkMessage {
  return typeof value === 'object' && value !== null && !Array.isArray(value) && typeof (value as LinkMessage).k === 'string';
}

// The frame shape, or null.
export function frameContent(value: unknown): FrameContent | null {
  if (typeof value !== 'object' || value === null) return null;
  const frame = value as Record<string, unknown>;
  if (!Number.isSafeInteger(frame.s) || (frame.s as number) < 1) return null;
  if (frame.from !== 'desk' && frame.from !== 'phone') return null;
  if (frame.m !== undefined) return isMessage(frame.m) ? (frame as unknown as FrameContent) : null;
  const piece = frame.f as Record<string, unknown> | undefined;
  if (typeof piece !== 'object' || piece === null) return null;
  const { id, i, n, d } = piece;
  if (typeof id !== 'string' || !FRAGMENT_ID.test(id) || typeof d !== 'string') return null;
  if (!Number.isSafeInteger(n) || (n as number) < 1 || (n as number) > MAX_PIECES) return null;
  if (!Number.isSafeInteger(i) || (i as number) < 0 || (i as number) >= (n as number)) return null;
  return frame as unknown as FrameContent;
}

// Opens a box as JSON text; null when it does not open or is not JSON.
export function openJson(opened: Uint8Array | null): unknown {
  if (!opened) return null;
  const text = fromUtf8(opened);
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export class Channel {
  private sent = 0;
  private lastReceived: number;
  private readonly nonces = new Set<string>();
  private readonly nonceOrder: string[] = [];
  private readonly partials = new Map<string, Partial>();

  private readonly now: () => number;

  // `sent` counts the frames already sent to this phone (the welcome),
  // `lastReceived` is the number of the phone's hello.
  constructor(
    private readonly sharedKey: Uint8Array,
    private readonly role: Role,
    options: { sent?: number; lastReceived?: number; now?: () => number } = {},
  ) {
    this.sent = options.sent ?? 0;
    this.lastReceived = options.lastReceived ?? 0;
    this.now = options.now ?? Date.now;
  }

  // The frames of one message, or the too-large text.
  seal(message: LinkMessage): SealedFrame[] | string {
    const whole = JSON.stringify(message);
    const bytes = utf8(whole);
    if (bytes.length <= WHOLE_LIMIT) return [this.sealContent({ m: message })];
    const count = Math.ceil(bytes.length / PIECE_SIZE);
    if (count > MAX_PIECES) return TOO_LARGE;
    const id = toBase64url(randomBytes(9));
    const frames: SealedFrame[] = [];
    for (let i = 0; i < count; i++) {
      const d = toBase64url(bytes.subarray(i * PIECE_SIZE, (i + 1) * PIECE_SIZE));
      frames.push(this.sealContent({ f: { id, i, n: count, d } }));
    }
    return frames;
  }

  // A whole message, or null (dropped, or a piece of one still gathering).
  // `opened` tells whether the frame opened under this channel at all.
  receive(nonceText: string, boxText: string): { opened: boolean; message: LinkMessage | null } {
    const nonce = fromBase64url(nonceText);
    const box = fromBase64url(boxText);
    if (!nonce || !box || nonce.length !== nacl.box.nonceLength) return { opened: false, message: null };
    if (this.nonces.has(nonceText)) return { opened: true, message: null };
    const content = frameContent(openJson(nacl.box.open.after(box, nonce, this.sharedKey)));
    if (!content) return { opened: false, message: null };
    this.remember(nonceText);
    if (content.from === this.role || content.s <= this.lastReceived) return { opened: true, message: null };
    this.lastReceived = content.s;
    return { opened: true, message: content.m ?? this.gather(content.f!) };
  }

  private sealContent(body: Pick<FrameContent, 'm' | 'f'>): SealedFrame {
    this.sent += 1;
    const nonce = randomBytes(nacl.box.nonceLength);
    const content = utf8(JSON.stringify({ s: this.sent, from: this.role, ...body }));
    return { nonce: toBase64url(nonce), box: toBase64url(nacl.box.after(content, nonce, this.sharedKey)) };
  }

  private remember(nonce: string): void {
    this.nonces.add(nonce);
    this.nonceOrder.push(nonce);
    if (this.nonceOrder.length > NONCE_WINDOW) this.nonces.delete(this.nonceOrder.shift()!);
  }

  private gather(piece: NonNullable<FrameContent['f']>): LinkMessage | null {
    const bytes = fromBase64url(piece.d);
    if (!bytes || bytes.length > PIECE_SIZE) return null;
    const now = this.now();
    for (const [id, partial] of this.partials) {
      if (now - partial.started > PARTIAL_MS) this.partials.delete(id);
    }
    let partial = this.partials.get(piece.id);
    if (partial && partial.n !== piece.n) return null;
    if (!partial) {
      if (this.partials.size >= MAX_PARTIAL) this.partials.delete(this.partials.keys().next().value!);
      partial = { n: piece.n, pieces: new Array(piece.n), count: 0, started: now };
      this.partials.set(piece.id, partial);
    }
    if (partial.pieces[piece.i] === undefined) partial.count += 1;
    partial.pieces[piece.i] = bytes;
    if (partial.count < partial.n) return null;
    this.partials.delete(piece.id);
    const whole = new Uint8Array(partial.pieces.reduce((sum, part) => sum + part!.length, 0));
    let at = 0;
    for (const part of partial.pieces) {
      whole.set(part!, at);
      at += part!.length;
    }
    const message = openJson(whole);
    return isMessage(message) ? message : null;
  }
}
