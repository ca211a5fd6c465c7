import { describe, expect, it } from 'vitest';

import { type Fetch, RELAY_UNREACHABLE, RelayHttp, unreachableText } from './relay_http';

// A relay that takes the request and never answers: only the call's own
// signal ends it.
const silent: Fetch = (_url, init) =>
  new Promise((_resolve, reject) => {
    init.signal?.addEventListener('abort', () => reject(init.signal?.reason));
  });

describe('relay calls', () => {
  it('give up on a relay that never answers', async () => {
    const relay = new RelayHttp('http://127.0.0.1:1', silent, 5);
    await expect(relay.claim('room', 'key', 'sha')).rejects.toThrow('The relay at 127.0.0.1:1, on this computer, does not answer.');
    await expect(relay.notify('room', 'key')).rejects.toThrow();
    const logged: string[] = [];
    await relay.close('room', 'key', (line) => logged.push(line));
    expect(logged).toHaveLength(1);
  });

  it.each([
    ['https://relay.example.com', RELAY_UNREACHABLE],
    ['http://localhost:8080', 'The relay at localhost:8080, on this computer, does not answer.'],
  ])('say why a relay at %s did not answer', (origin, text) => {
    expect(unreachableText(origin)).toBe(text);
  });
});
