import { describe, expect, it } from 'vitest';
import { fromBase64url, newRoomId, toBase64url } from './encoding';
import { pairCode } from './paircode';
import { relayOrigins } from './settings';
import { phoneName } from './manager';

describe('relay origin', () => {
  it.each([
    ['wss://relay.example.dev', { socket: 'wss://relay.example.dev', http: 'https://relay.example.dev' }],
    ['wss://relay.example.dev/', { socket: 'wss://relay.example.dev', http: 'https://relay.example.dev' }],
    ['wss://relay.example.dev:8443', { socket: 'wss://relay.example.dev:8443', http: 'https://relay.example.dev:8443' }],
    ['ws://127.0.0.1:47815', { socket: 'ws://127.0.0.1:47815', http: 'http://127.0.0.1:47815' }],
    ['ws://localhost:9', { socket: 'ws://localhost:9', http: 'http://localhost:9' }],
    ['ws://relay.example.dev', null],
    ['https://relay.example.dev', null],
    ['wss://user:pw@relay.example.dev', null],
    ['wss://relay.example.dev/path', null],
    ['wss://relay.example.dev?', null],
    ['wss://relay.example.dev/#x', null],
    ['', null],
    ['relay.example.dev', null],
  ])('%s', (text, expected) => {
    expect(relayOrigins(text)).toEqual(expected);
  });
});

describe('base64url', () => {
  it('round-trips without padding', () => {
    const bytes = Uint8Array.from({ length: 40 }, (_, i) => (i * 37) & 255);
    const text = toBase64url(bytes);
    expect(text).not.toMatch(/[=+/]/);
    expect(fromBase64url(text)).toEqual(bytes);
  });

  it.each(['ab+c', 'ab/c', 'abc=', 'abcde', 'a b'])('refuses %s', (text) => {
    expect(fromBase64url(text)).toBeNull();
  });
});

describe('room ids, pair codes and phone names', () => {
  it('makes room ids of 32 lower-case hex digits', () => {
    expect(newRoomId()).toMatch(/^[0-9a-f]{32}$/);
    expect(newRoomId()).not.toEqual(newRoomId());
  });

  it('takes six 5-bit groups of the digest in the code alphabet', () => {
    // Worked out apart from this code: SHA-512 of the label and bytes 0..31.
    expect(pairCode(Uint8Array.from({ length: 32 }, (_, i) => i))).toBe('TT87HR');
  });

  it.each([
    ['  Ana\u0007s phone\n ', 'Anas phone'],
    ['', 'Phone'],
    [undefined, 'Phone'],
    ['\u0000\u001f', 'Phone'],
    ['x'.repeat(60), 'x'.repeat(40)],
  ])('names %j %j', (given, name) => {
    expect(phoneName(given)).toBe(name);
  });
});

describe('texts of the views', () => {
  it('puts the pairing link, percent-encoded, in the phone page fragment', async () => {
    const { phonePageAddress } = await import('./pairing_view');
    const link = 'corvandel://pair?v=1&room=ab&key=k-_&token=t&relay=wss%3A%2F%2Fr.dev';
    const address = phonePageAddress('https://phone.example.dev/app#old', link);
    expect(address).toBe('https://phone.example.dev/app#pair=' + encodeURIComponent(link));
    expect(decodeURIComponent(new URL(address!).hash.slice('#pair='.length))).toBe(link);
    expect(phonePageAddress('', link)).toBeNull();
  });

  it('tells that a join token is shown once, and when it expires', async () => {
    const { joinTokenNote } = await import('../settings/remote_agents');
    expect(joinTokenNote(null)).toBe('Shown once. Copy it now; Corvandel does not keep it.');
    const at = '2030-01-02T03:04:05Z';
    expect(joinTokenNote(at)).toBe(
      `Shown once. Copy it now; Corvandel does not keep it. Expires ${new Date(at).toLocaleString()}.`,
    );
  });
});
