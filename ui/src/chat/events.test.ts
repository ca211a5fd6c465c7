import { describe, expect, it } from 'vitest';

import { machineTransport, type ChatEvent } from './events';

describe('machineTransport', () => {
  it('sends the turn with chats.send, hands on its chat events and stops by run id', async () => {
    const calls: Array<[string, Record<string, unknown> | undefined]> = [];
    const machine = {
      async request(method: string, params?: Record<string, unknown>, options?: { onChat?: (event: unknown) => void }) {
        calls.push([method, params]);
        options?.onChat?.({ kind: 'started', pid: 7, model: null });
        options?.onChat?.({ kind: 'nonsense' });
        options?.onChat?.({ kind: 'line', line: '{"type":"result"}' });
        return { chat_id: 'r1' };
      },
    };
    const transport = machineTransport(machine);
    const events: ChatEvent[] = [];
    const turn = { runId: 'r1', agent: 'opencode', prompt: 'hi' } as unknown as Parameters<typeof transport.send>[0];
    await transport.send(turn, (event) => events.push(event));
    await transport.stop({ runId: 'r1', chatId: 'c1' });

    expect(events).toEqual([
      { kind: 'started', pid: 7, model: null },
      { kind: 'line', line: '{"type":"result"}' },
    ]);
    expect(calls).toEqual([
      ['chats.send', { turn }],
      ['chats.stop', { chat_id: 'r1' }],
    ]);
  });
});
