import nacl from 'tweetnacl';
import { describe, expect, it } from 'vitest';
import { Channel, PIECE_SIZE, TOO_LARGE, type SealedFrame } from './channel';
import { fromBase64url } from './encoding';

function pair(now: () => number = Date.now) {
  const key = nacl.randomBytes(32);
  return { desk: new Channel(key, 'desk', { now }), phone: new Channel(key, 'phone', { now }) };
}

function frames(sealed: SealedFrame[] | string): SealedFrame[] {
  if (typeof sealed === 'string') throw new Error(sealed);
  return sealed;
}

const big = (size: number) => ({ k: 'res', id: 'r1', status: 200, body: 'x'.repeat(size) });

describe('sealed channel', () => {
  it('sends a small message whole and opens it once', () => {
    const { desk, phone } = pair();
    const [frame, ...rest] = frames(desk.seal({ k: 'evt', event: { id: 'e1' } }));
    expect(rest).toEqual([]);
    expect(phone.receive(frame.nonce, frame.box).message).toEqual({ k: 'evt', event: { id: 'e1' } });
    // The same nonce again, and its own frame sent back, are dropped.
    expect(phone.receive(frame.nonce, frame.box).message).toBeNull();
    expect(desk.receive(frame.nonce, frame.box).message).toBeNull();
  });

  it('cuts a 40 KiB answer into 24 KiB and 16 KiB and rebuilds it only when both came', () => {
    const { desk, phone } = pair();
    const message = big(40 * 1024 - 40);
    const [first, second] = frames(desk.seal(message));
    const sizes = [first, second].map((frame) => {
      const opened = phone.receive(frame.nonce, frame.box);
      return opened.message;
    });
    expect(sizes[0]).toBeNull();
    expect(sizes[1]).toEqual(message);
    const pieceBytes = (frame: SealedFrame) => fromBase64url(frame.box)!.length - nacl.box.overheadLength;
    expect(pieceBytes(first)).toBeGreaterThan(PIECE_SIZE);
    expect(pieceBytes(second)).toBeLessThan(pieceBytes(first));
  });

  it('forgets a partial message after 60 s', () => {
    let now = 0;
    const { desk, phone } = pair(() => now);
    const [first, second] = frames(desk.seal(big(40 * 1024)));
    phone.receive(first.nonce, first.box);
    now = 60_001;
    expect(phone.receive(second.nonce, second.box).message).toBeNull();
  });

  it('keeps at most four partial messages, dropping the oldest', () => {
    const { desk, phone } = pair();
    const sealed = [0, 1, 2, 3, 4].map(() => frames(desk.seal(big(34 * 1024))));
    for (const [first] of sealed) phone.receive(first.nonce, first.box);
    expect(phone.receive(sealed[0][1].nonce, sealed[0][1].box).message).toBeNull();
    expect(phone.receive(sealed[4][1].nonce, sealed[4][1].box).message).toEqual(big(34 * 1024));
  });

  it('drops a frame whose number is not above the last one taken', () => {
    const { desk, phone } = pair();
    const one = frames(desk.seal({ k: 'evt', n: 1 }))[0];
    const two = frames(desk.seal({ k: 'evt', n: 2 }))[0];
    expect(phone.receive(two.nonce, two.box).message).toEqual({ k: 'evt', n: 2 });
    expect(phone.receive(one.nonce, one.box)).toEqual({ opened: true, message: null });
  });

  it('tells a frame that is not its own from a replay', () => {
    const { desk } = pair();
    const other = pair().desk;
    const foreign = frames(other.seal({ k: 'evt' }))[0];
    expect(pair().phone.receive(foreign.nonce, foreign.box).opened).toBe(false);
    expect(desk.receive('not base64!', foreign.box).opened).toBe(false);
  });

  it('refuses a message of more than 160 pieces', () => {
    const { desk } = pair();
    expect(desk.seal(big(160 * PIECE_SIZE + 1))).toBe(TOO_LARGE);
    expect(frames(desk.seal(big(159 * PIECE_SIZE)))).toHaveLength(160);
  });
});
