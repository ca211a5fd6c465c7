import { describe, expect, it } from 'vitest';
import type { Call } from '../contract/call';
import { MCP_ONLY, OUTSIDE_WORKSPACE, UNREADABLE_ANSWER, engineClient, validEnginePath } from './client';

// A bridge that records each call and answers with the given value.
function bridge(answer: unknown) {
  const calls: Array<[string, unknown]> = [];
  const call = (async (cmd: string, args?: unknown) => {
    calls.push([cmd, args]);
    return answer;
  }) as Call;
  return { client: engineClient(call), calls };
}

describe('engine paths', () => {
  it.each([
    ['/v0/', true],
    ['/v0/health', true],
    ['/v0/projects/a%2Fb/stream?after=12&x=y', true],
    ['/v0/a..b/c', true],
    ['/v0/x?q=..', true],
    ['/v0/' + 'a'.repeat(2044), true],
    ['/v0/' + 'a'.repeat(2045), false],
    ['/v1/health', false],
    ['/v0', false],
    ['http://127.0.0.1:8765/v0/health', false],
    ['/v0/../secret', false],
    ['/v0/x?..', false],
    ['/v0/x?a=1&..', false],
    ['/v0/a b', false],
    ['/v0/a+b', false],
    ['/v0/a:b', false],
    ['/v0/a#b', false],
    ['/v0/é', false],
  ])('%s → %s', (path, accepted) => {
    expect(validEnginePath(path)).toBe(accepted);
  });
});

describe('engine requests', () => {
  it('sends method, path and a null body when there is none, and reads status and body', async () => {
    const { client, calls } = bridge({ status: 200, body: { ok: true } });
    await expect(client.engineRequest('GET', '/v0/health')).resolves.toEqual({ status: 200, body: { ok: true } });
    await client.engineRequest('POST', '/v0/join-tokens', { project_id: 'p' });
    expect(calls).toEqual([
      ['engine_request', { method: 'GET', path: '/v0/health', body: null }],
      ['engine_request', { method: 'POST', path: '/v0/join-tokens', body: { project_id: 'p' } }],
    ]);
  });

  it('refuses a path outside the rule without a call', async () => {
    const { client, calls } = bridge({ status: 200 });
    await expect(client.engineRequest('GET', '/admin')).rejects.toThrow(OUTSIDE_WORKSPACE);
    expect(calls).toEqual([]);
  });

  it.each([[null], ['ok'], [[200]], [{}], [{ status: '200' }], [{ status: Number.NaN }]])(
    'cannot read the answer %j',
    async (answer) => {
      await expect(bridge(answer).client.engineRequest('GET', '/v0/health')).rejects.toThrow(UNREADABLE_ANSWER);
    },
  );

  it('gives an engine failure status as a reply, with a null body when none came', async () => {
    await expect(bridge({ status: 401 }).client.engineRequest('GET', '/v0/spend')).resolves.toEqual({ status: 401, body: null });
  });

  it('passes the program failure text on', async () => {
    const call = (async () => Promise.reject('Could not reach Corvandel on this computer.')) as Call;
    await expect(engineClient(call).engineRequest('GET', '/v0/health')).rejects.toBe('Could not reach Corvandel on this computer.');
  });
});

describe('remote agent calls', () => {
  const request = { bearer: 'cvjt_abcdefgh', body: '{"jsonrpc":"2.0"}', sessionId: 's-1' };

  it.each([
    ['GET', '/v0/mcp'],
    ['POST', '/v0/mcp/'],
    ['POST', '/v0/health'],
    ['post', '/v0/mcp'],
  ])('refuses %s %s without a call', async (method, path) => {
    const { client, calls } = bridge({ status: 200, body: '' });
    await expect(client.engineMcp(method, path, request)).rejects.toThrow(MCP_ONLY);
    expect(calls).toEqual([]);
  });

  it('relays the call and reads the reply fields', async () => {
    const { client, calls } = bridge({ status: 200, body: '{"result":1}', content_type: 'application/json', session_id: 's-2' });
    await expect(client.engineMcp('POST', '/v0/mcp', request)).resolves.toEqual({
      status: 200,
      body: '{"result":1}',
      contentType: 'application/json',
      sessionId: 's-2',
    });
    expect(calls).toEqual([
      ['engine_mcp', { bearer: 'cvjt_abcdefgh', body: '{"jsonrpc":"2.0"}', sessionId: 's-1', protocolVersion: null }],
    ]);
  });

  it.each([
    [204, null],
    [205, null],
    [304, null],
    [202, 'accepted'],
    [500, 'accepted'],
  ])('status %i carries body %j', async (status, body) => {
    const reply = await bridge({ status, body: 'accepted', content_type: null, session_id: null }).client.engineMcp('POST', '/v0/mcp', request);
    expect(reply).toEqual({ status, body, contentType: null, sessionId: null });
  });

  it('cannot read a reply without a numeric status', async () => {
    await expect(bridge({ body: 'x' }).client.engineMcp('POST', '/v0/mcp', request)).rejects.toThrow(UNREADABLE_ANSWER);
  });
});
