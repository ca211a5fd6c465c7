import { afterEach, describe, expect, it, vi } from 'vitest';
import { randomUuid } from './uuid';

const V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe('random UUIDs', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('makes version-4 ids, also where randomUUID is refused', () => {
    expect(randomUuid()).toMatch(V4);
    const real = globalThis.crypto;
    for (const fill of [0x00, 0xff]) {
      vi.stubGlobal('crypto', {
        randomUUID: () => {
          throw new Error('insecure context');
        },
        getRandomValues: (array: Uint8Array) => array.fill(fill),
      });
      expect(randomUuid()).toMatch(V4);
    }
    vi.stubGlobal('crypto', { getRandomValues: (array: Uint8Array) => real.getRandomValues(array) });
    const ids = new Set(Array.from({ length: 50 }, randomUuid));
    expect(ids.size).toBe(50);
  });
});
