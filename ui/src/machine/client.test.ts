import { describe, expect, it } from 'vitest';
import { MachineClient, NO_REPLY_ERROR, type MachineRequest } from './client';
import { SearchGenerations } from './generation';

// A transport that records what the client sends and lets the test play the
// endpoint's events.
class FakeTransport {
  sent: MachineRequest[] = [];
  subscriptions = 0;
  emit: (message: unknown) => void = () => undefined;
  refuseSend: string | null = null;
  refuseSubscribe: string | null = null;
  // How the endpoint answers machine.start, which every request waits for.
  startReply: Record<string, unknown> = { ok: true, result: null, error: null };

  subscribe = async (onEvent: (message: unknown) => void) => {
    this.subscriptions++;
    if (this.refuseSubscribe !== null) throw this.refuseSubscribe;
    this.emit = onEvent;
  };

  send = async (request: MachineRequest) => {
    if (this.refuseSend !== null) throw this.refuseSend;
    this.sent.push(request);
    if (request.method === 'machine.start') {
      queueMicrotask(() => this.emit({ kind: 'reply', id: request.id, ...this.startReply }));
    }
  };

  last(method: string): MachineRequest {
    const found = this.sent.filter((request) => request.method === method).pop();
    if (!found) throw new Error(`${method} was not sent`);
    return found;
  }
}

function counter(): () => string {
  let next = 0;
  return () => `00000000-0000-4000-8000-${String(++next).padStart(12, '0')}`;
}

async function started(
  startReply?: Record<string, unknown>,
): Promise<{ transport: FakeTransport; client: MachineClient; reports: string[] }> {
  const transport = new FakeTransport();
  if (startReply) transport.startReply = startReply;
  const reports: string[] = [];
  const client = new MachineClient(transport, counter(), (text) => reports.push(text));
  await client.start();
  return { transport, client, reports };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('MachineClient', () => {
  it('subscribes once and starts the machine right after', async () => {
    const { transport, client } = await started();
    await Promise.all([client.start(), client.start()]);
    expect(transport.subscriptions).toBe(1);
    expect(transport.sent.map((request) => request.method)).toEqual(['machine.start']);
  });

  it('sends a fresh id and a fresh client request id before the parameters', async () => {
    const { transport, client } = await started();
    void client.request('files.read', { path: 'a.txt' }, { projectRoot: '/p' });
    void client.request('files.read', { path: 'a.txt' }, { projectRoot: '/p' });
    await flush();
    const [first, second] = transport.sent.filter((request) => request.method === 'files.read');
    expect(first.projectRoot).toBe('/p');
    expect(Object.keys(first.params)).toEqual(['request_id', 'path']);
    const ids = [first.id, first.params.request_id, second.id, second.params.request_id];
    expect(new Set(ids).size).toBe(4);
    expect(transport.last('machine.start').projectRoot).toBeNull();
  });

  const replies: Array<{ name: string; reply: Record<string, unknown>; outcome: { result?: unknown; error?: string } }> = [
    { name: 'success', reply: { ok: true, result: { revision: 'abc' }, error: null }, outcome: { result: { revision: 'abc' } } },
    { name: 'success without a result', reply: { ok: true, result: null, error: null }, outcome: { result: null } },
    { name: 'failure with its sentence', reply: { ok: false, result: null, error: 'Choose a project folder' }, outcome: { error: 'Choose a project folder' } },
    { name: 'failure without a sentence', reply: { ok: false, result: null, error: null }, outcome: { error: NO_REPLY_ERROR } },
    { name: 'failure with an empty sentence', reply: { ok: false, error: '' }, outcome: { error: NO_REPLY_ERROR } },
    { name: 'ok that is not true', reply: { ok: 'yes', result: 1 }, outcome: { error: NO_REPLY_ERROR } },
  ];

  for (const { name, reply, outcome } of replies) {
    it(`settles a reply by its id: ${name}`, async () => {
      const { transport, client } = await started();
      const answer = client.request('files.state', { path: 'x' }, { projectRoot: '/p' });
      await flush();
      const id = transport.last('files.state').id;
      // Replies for other requests and unreadable messages change nothing.
      transport.emit({ kind: 'reply', id: 'someone-else', ok: false, error: 'not yours' });
      transport.emit('not json');
      transport.emit(JSON.stringify({ kind: 'reply', id, ...reply }));
      if (outcome.error !== undefined) await expect(answer).rejects.toThrow(outcome.error);
      else await expect(answer).resolves.toEqual(outcome.result);
      expect(client.waiting).toBe(0);
    });
  }

  it('settles a request once: a second reply with the same id is ignored', async () => {
    const { transport, client } = await started();
    const answer = client.request('git.status', {}, { projectRoot: '/p' });
    await flush();
    const id = transport.last('git.status').id;
    transport.emit({ kind: 'reply', id, ok: true, result: 1, error: null });
    transport.emit({ kind: 'reply', id, ok: false, result: null, error: 'late' });
    await expect(answer).resolves.toBe(1);
  });

  it('fails a request the command refused, without waiting for a reply', async () => {
    const { transport, client } = await started();
    transport.refuseSend = 'Not a machine request: missing field `method`';
    await expect(client.request('files.read', { path: 'a' })).rejects.toThrow('Not a machine request');
    expect(client.waiting).toBe(0);
  });

  it('tries the subscription again after it failed', async () => {
    const transport = new FakeTransport();
    const client = new MachineClient(transport, counter(), () => undefined);
    transport.refuseSubscribe = 'The window shell is not available.';
    await expect(client.request('git.status')).rejects.toBe('The window shell is not available.');
    transport.refuseSubscribe = null;
    await client.start();
    expect(transport.subscriptions).toBe(2);
    expect(transport.sent.map((request) => request.method)).toEqual(['machine.start']);
  });

  it('reports a failed machine.start without failing the subscription', async () => {
    const { transport, client, reports } = await started({ ok: false, result: null, error: 'Start the machine first' });
    expect(reports).toEqual(['machine.start failed: Start the machine first']);
    void client.request('git.status', {}, { projectRoot: '/p' });
    await flush();
    expect(transport.sent.map((request) => request.method)).toEqual(['machine.start', 'git.status']);
  });

  it('dispatches chat events to their turn and other events to every listener', async () => {
    const { transport, client } = await started();
    const chat: unknown[] = [];
    const heard: string[] = [];
    const other: string[] = [];
    client.onEvent((event) => heard.push(event.kind));
    const stop = client.onEvent((event) => other.push(event.kind));
    const turn = client.request('chats.send', { turn: { runId: 'r1' } }, { onChat: (event) => chat.push(event) });
    await flush();
    const id = transport.last('chats.send').id;

    const events: unknown[] = [
      { kind: 'chat', id, event: { kind: 'line', line: 'hello' } },
      { kind: 'chat', id: 'other-turn', event: { kind: 'line', line: 'lost' } },
      { kind: 'session', runnerId: 'r', machineKind: 'local', state: 'up' },
      JSON.stringify({ kind: 'meter', runnerId: 'r', activity: 'idle' }),
      { kind: 7 },
      [],
      null,
    ];
    for (const event of events) transport.emit(event);
    stop();
    transport.emit({ kind: 'approvalRequested', id: 'a1' });
    transport.emit({ kind: 'reply', id, ok: true, result: { chat_id: 'r1' }, error: null });

    await expect(turn).resolves.toEqual({ chat_id: 'r1' });
    expect(chat).toEqual([{ kind: 'line', line: 'hello' }]);
    expect(heard).toEqual(['session', 'meter', 'approvalRequested']);
    expect(other).toEqual(['session', 'meter']);
    // After its reply the turn hears nothing more.
    transport.emit({ kind: 'chat', id, event: { kind: 'line', line: 'after' } });
    expect(chat).toHaveLength(1);
  });

  it('keeps dispatching when a listener throws', async () => {
    const { transport, client, reports } = await started();
    const heard: string[] = [];
    client.onEvent(() => {
      throw new Error('broken view');
    });
    client.onEvent((event) => heard.push(event.kind));
    transport.emit({ kind: 'pty', sessionId: 's' });
    expect(heard).toEqual(['pty']);
    expect(reports).toEqual(['machine event listener failed: broken view']);
  });
});

describe('SearchGenerations', () => {
  it('counts from one per project and kind, each page load under a client id of its own', () => {
    const ids = ['page-1', 'page-2'];
    const generations = new SearchGenerations(() => ids.shift()!);
    expect(generations.client).toBe('page-1');
    expect(generations.next('/p', false)).toBe(1);
    expect(generations.next('/p', false)).toBe(2);
    expect(generations.next('/p', true)).toBe(1);
    expect(generations.next('/q', false)).toBe(1);
    // A reload: a new client, whose count owes nothing to the page before.
    const reloaded = new SearchGenerations(() => ids.shift()!);
    expect(reloaded.client).toBe('page-2');
    expect(reloaded.next('/p', false)).toBe(1);
  });

  it('tells the newest search of a project and kind from older ones', () => {
    const generations = new SearchGenerations();
    const older = generations.next('/p', true);
    const name = generations.next('/p', false);
    const newer = generations.next('/p', true);
    expect(generations.isLatest('/p', true, older)).toBe(false);
    expect(generations.isLatest('/p', true, newer)).toBe(true);
    expect(generations.isLatest('/p', false, name)).toBe(true);
  });
});
