import { describe, expect, it } from 'vitest';
import { MachineClient } from './client';
import { desktopTransport } from './shared';

describe('the desktop transport', () => {
  it('subscribes with an onEvent channel and sends each request as the request argument', async () => {
    const calls: Array<[string, Record<string, unknown>]> = [];
    let deliver: (message: unknown) => void = () => undefined;
    const transport = desktopTransport(
      async (cmd, args = {}) => {
        calls.push([cmd, args as Record<string, unknown>]);
        return null;
      },
      (onmessage) => {
        deliver = onmessage;
        return { id: 7 } as never;
      },
    );
    let next = 0;
    const client = new MachineClient(transport, () => `id-${++next}`);
    const starting = client.start();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(calls[0]).toEqual(['machine_subscribe', { onEvent: { id: 7 } }]);
    expect(calls[1]).toEqual(['machine_request', { request: { id: 'id-1', method: 'machine.start', projectRoot: null, params: { request_id: 'id-2' } } }]);
    deliver(JSON.stringify({ kind: 'reply', id: 'id-1', ok: true, result: null, error: null }));
    await starting;
    const started = client.request('git.status', {}, { projectRoot: '/p' });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(calls[2]).toEqual(['machine_request', { request: { id: 'id-3', method: 'git.status', projectRoot: '/p', params: { request_id: 'id-4' } } }]);
    deliver(JSON.stringify({ kind: 'reply', id: 'id-3', ok: true, result: { branch: 'main' }, error: null }));
    await expect(started).resolves.toEqual({ branch: 'main' });
  });
});
