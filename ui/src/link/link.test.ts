// The link manager against the fake relay and a fake phone on loopback,
// with a fake engine behind it.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import WebSocket from 'ws';
import type { EngineLink, EngineMcpReply, EngineReply } from './engine';
import type { Visibility } from './events';
import { LinkManager, NOT_PAIRED } from './manager';
import { answerMcp } from './mcp';
import { TIMINGS } from './settings';
import type { WebSocketLike } from './socket';
import { LinkStore, MemoryKv, NOTIFIED_KEY } from './store';
import { FakePhone, parseLink } from './testing/fake_phone';
import { FakeRelay, type RelayRecord } from './testing/fake_relay';

interface EngineCall {
  method: string;
  path: string;
  body: unknown;
}

// Answers by path; a path it has no answer for finds the engine down.
class FakeEngine implements EngineLink {
  readonly calls: EngineCall[] = [];
  readonly mcpCalls: Array<{ bearer: string; body: string; sessionId?: string; protocolVersion?: string }> = [];
  answers = new Map<string, () => EngineReply | Promise<EngineReply>>();
  mcpAnswer: () => Promise<EngineMcpReply> = async () => ({ status: 200, body: '{}' });

  async request(method: string, path: string, body: unknown): Promise<EngineReply> {
    this.calls.push({ method, path, body });
    const answer = this.answers.get(`${method} ${path.split('?')[0]}`);
    if (!answer) throw new Error('Could not reach Corvandel on this computer.');
    return answer();
  }

  async mcp(bearer: string, body: string, sessionId?: string, protocolVersion?: string): Promise<EngineMcpReply> {
    this.mcpCalls.push({ bearer, body, sessionId, protocolVersion });
    return this.mcpAnswer();
  }
}

const visible: Visibility = { visible: () => true, onVisible: () => () => undefined };

let relay: FakeRelay;
let engine: FakeEngine;
let kv: MemoryKv;
let manager: LinkManager;
let phones: FakePhone[];

function newManager(): LinkManager {
  return new LinkManager({
    settings: {
      relayOrigin: relay.origin,
      phoneWebUrl: '',
      timings: { ...TIMINGS, backoffMinMs: 10, backoffMaxMs: 50, approvalDebounceMs: 10 },
    },
    engine,
    store: new LinkStore(kv),
    connect: (url) => new WebSocket(url) as unknown as WebSocketLike,
    fetch: (url, init) => fetch(url, init),
    visibility: visible,
    log: () => undefined,
  });
}

const daemonJoined = (room: string) => (record: RelayRecord) =>
  record.t === 'joined' && record.role === 'daemon' && record.room === room;
// The engine calls of phones' requests, without those of the event feed.
const phoneCalls = (calls: EngineCall[]) =>
  calls.filter((call) => !call.path.includes('/stream') && call.path !== '/v0/projects' && call.path !== '/v0/approvals?status=pending');

async function offerAndJoin(): Promise<{ phone: FakePhone; code: string; expires: string; room: string }> {
  const offer = await manager.offer();
  const phone = new FakePhone(parseLink(offer.link));
  phones.push(phone);
  await relay.waitFor(daemonJoined(phone.link.room));
  await phone.join();
  return { phone, code: offer.code, expires: offer.expires_at, room: phone.link.room };
}

async function paired(name = 'Test phone'): Promise<FakePhone> {
  const { phone } = await offerAndJoin();
  await phone.pair({ name });
  return phone;
}

// Every frame the phone sent so far has been handled by the desktop: the
// relay passes them in order, then an error that makes the desktop close
// its socket, which it reads only after them; it then joins again.
async function desktopCaughtUp(room: string, framesSent: number): Promise<void> {
  await relay.waitFor(
    () => relay.count((record) => record.t === 'frame' && record.role === 'phone' && record.room === room) >= framesSent,
  );
  const rejoined = relay.next(daemonJoined(room));
  relay.sendError(room, 'daemon', 'room full');
  await relay.waitFor((record) => record.t === 'closed' && record.room === room && record.code === 4000);
  await rejoined;
}

beforeEach(async () => {
  relay = await FakeRelay.start();
  engine = new FakeEngine();
  kv = new MemoryKv();
  phones = [];
  manager = newManager();
  await manager.start();
});

afterEach(async () => {
  vi.useRealTimers();
  manager.stop();
  for (const phone of phones) phone.close();
  await relay.stop();
});

describe('pairing', () => {
  it('claims a room, pairs the phone that brings the code and keeps its record', async () => {
    const { phone, code, expires, room } = await offerAndJoin();
    const claim = await relay.waitFor((record) => record.t === 'http-claim' && record.room === room);
    expect(claim.phone_key_sha256).toMatch(/^[0-9a-f]{64}$/);
    expect(Date.parse(expires) - Date.now()).toBeGreaterThan(290_000);

    const welcome = await phone.pair({ name: ' Ana\u0000s phone ' });
    // The fake phone checks the pair code against the key in the link.
    expect(welcome.fp).toBe(code);
    expect(await manager.devices()).toEqual([
      { id: welcome.device, name: 'Anas phone', fingerprint: code, paired_at: expect.any(String) },
    ]);
    const [stored] = (kv.values.get('desk:devices') as Array<Record<string, unknown>>) ?? [];
    expect(stored).toMatchObject({ room, roomKey: welcome.roomKey, hellos: 1 });
    expect(Object.keys(stored).sort()).toEqual(
      ['daemonKey', 'deskSecret', 'fingerprint', 'hellos', 'id', 'name', 'paired_at', 'phonePublic', 'room', 'roomKey'].sort(),
    );
    // The room key given to the phone is the one the room was claimed with.
    const rejoin = new FakePhone(phone.link);
    phones.push(rejoin);
    expect(await rejoin.join(welcome.roomKey)).toMatchObject({ authed: true });
  });

  it('drops a right code after 300 s', async () => {
    const { phone, room } = await offerAndJoin();
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(Date.now() + 300_001);
    phone.sayHello({ otp: phone.link.token });
    await desktopCaughtUp(room, 1);
    expect(phone.welcome).toBeNull();
    expect(await manager.devices()).toEqual([]);
  });

  it('uses the offer up after five wrong codes, even for the right one', async () => {
    const { phone, room } = await offerAndJoin();
    for (let i = 0; i < 5; i++) phone.sayHello({ otp: 'wrong-code' });
    phone.sayHello({ otp: phone.link.token });
    await desktopCaughtUp(room, 6);
    expect(phone.welcome).toBeNull();
    expect(await manager.devices()).toEqual([]);
  });

  it('takes the right code after four wrong ones', async () => {
    const { phone } = await offerAndJoin();
    for (let i = 0; i < 4; i++) phone.sayHello({ otp: phone.link.token.slice(1) });
    await phone.pair();
    expect(await manager.devices()).toHaveLength(1);
  });

  it('opens a new channel only for a hello with a higher counter', async () => {
    const phone = await paired();
    const room = phone.link.room;
    const firstWelcome = phone.welcome;
    phone.sayHello({ n: 1 });
    await desktopCaughtUp(room, 2);
    expect(phone.welcome).toBe(firstWelcome);

    const again = await phone.pair({ n: 5, otp: undefined });
    expect(again.device).toBe(firstWelcome?.device);
    expect(again.eph).not.toBe(firstWelcome?.eph);
    expect((kv.values.get('desk:devices') as Array<{ hellos: number }>)[0].hellos).toBe(5);
    expect((await phone.request('GET', '/v0/workspace')).status).toBe(503);
  });

  it('closes the room of an offer made again or given up', async () => {
    const first = await offerAndJoin();
    await offerAndJoin();
    await relay.waitFor((record) => record.t === 'http-delete' && record.room === first.room);
  });
});

describe('phone requests', () => {
  it('passes allowed requests to the engine and answers with its status and body', async () => {
    engine.answers.set('GET /v0/workspace', () => ({ status: 200, body: { name: 'home' } }));
    engine.answers.set('POST /v0/approvals/a-1', () => ({ status: 202, body: { ok: true } }));
    const phone = await paired();
    expect(await phone.request('GET', '/v0/workspace', undefined, 'q1')).toEqual({
      k: 'res',
      id: 'q1',
      status: 200,
      body: { name: 'home' },
    });
    expect((await phone.request('POST', '/v0/approvals/a-1', { decision: 'approve' })).status).toBe(202);
    expect(phoneCalls(engine.calls)).toEqual([
      expect.objectContaining({ method: 'GET', path: '/v0/workspace', body: null }),
      { method: 'POST', path: '/v0/approvals/a-1', body: { decision: 'approve' } },
    ]);
  });

  it.each([
    ['GET on a run path', 'GET', '/v0/tasks/t1/run', undefined],
    ['a token in the query', 'GET', '/v0/projects?after=1&ToKeN=x', undefined],
    ['an access token in the query', 'GET', '/v0/approvals?access_token=x', undefined],
    ['a 17 KiB body', 'POST', '/v0/projects/p1/tasks', { title: 'x'.repeat(17 * 1024) }],
    ['a body that is no object', 'POST', '/v0/tasks/t1/run', ['x']],
    ['a body with GET', 'GET', '/v0/spend', { a: 1 }],
    ['another method', 'DELETE', '/v0/tasks/t1', undefined],
    ['a path off the list', 'GET', '/v0/health', undefined],
    ['two question marks', 'GET', '/v0/approvals?status=pending?x', undefined],
    ['an id with a dot', 'GET', '/v0/tasks/a.b', undefined],
  ])('answers 403 to %s', async (_, method, path, body) => {
    const phone = await paired();
    const before = engine.calls.length;
    expect(await phone.request(method, path, body)).toMatchObject({
      status: 403,
      body: { error: { code: 'unauthorized', message: 'Not allowed from your phone', retry_safe: false } },
    });
    expect(phoneCalls(engine.calls.slice(before))).toEqual([]);
  });

  it('answers 503 when the engine is down, safe to retry only for GET', async () => {
    const phone = await paired();
    const message = 'The workspace on your computer is not running.';
    expect(await phone.request('GET', '/v0/spend')).toMatchObject({
      status: 503,
      body: { error: { code: 'limit', message, retry_safe: true } },
    });
    expect(await phone.request('POST', '/v0/tasks/t1/run')).toMatchObject({
      status: 503,
      body: { error: { code: 'limit', message, retry_safe: false } },
    });
  });

  it('answers 429 to a seventeenth request while sixteen run', async () => {
    const release: Array<() => void> = [];
    engine.answers.set('GET /v0/tasks/t1', () => new Promise((resolve) => release.push(() => resolve({ status: 200, body: {} }))));
    const phone = await paired();
    const running = Array.from({ length: 16 }, (_, i) => phone.request('GET', '/v0/tasks/t1', undefined, `slow${i}`));
    await vi.waitUntil(() => release.length === 16);
    expect(await phone.request('GET', '/v0/tasks/t1')).toMatchObject({
      status: 429,
      body: { error: { code: 'limit', message: 'Too many requests from your phone at once.', retry_safe: true } },
    });
    release.forEach((done) => done());
    expect((await Promise.all(running)).map((answer) => answer.status)).toEqual(new Array(16).fill(200));
  });

  it('sends a 40 KiB answer as two pieces that the phone puts together', async () => {
    const body = { text: 'y'.repeat(40 * 1024 - 64) };
    engine.answers.set('GET /v0/dots', () => ({ status: 200, body }));
    const phone = await paired();
    const framesBefore = phone.frames.length;
    expect((await phone.request('GET', '/v0/dots')).body).toEqual(body);
    expect(phone.frames.length - framesBefore).toBe(2);
  });

  it('drops a replayed frame and a frame with an old number', async () => {
    engine.answers.set('GET /v0/spend', () => ({ status: 200, body: {} }));
    const phone = await paired();
    await phone.request('GET', '/v0/spend', undefined, 'once');
    phone.replayLast();
    phone.sendNumbered(2, { k: 'req', id: 'old', method: 'GET', path: '/v0/spend' });
    await phone.request('GET', '/v0/spend', undefined, 'after');
    const spend = engine.calls.filter((call) => call.path === '/v0/spend');
    expect(spend).toHaveLength(2);
    expect(phone.received.filter((message) => message.k === 'res').map((message) => message.id)).toEqual(['once', 'after']);
  });
});

describe('revoking', () => {
  it('says bye, leaves and closes the room; an unknown id is refused', async () => {
    const phone = await paired();
    const bye = phone.nextMessage((message) => message.k === 'bye');
    await manager.revoke(phone.welcome!.device);
    expect(await bye).toEqual({ k: 'bye', reason: 'revoked' });
    await relay.waitFor((record) => record.t === 'leave' && record.room === phone.link.room);
    await relay.waitFor((record) => record.t === 'http-delete' && record.room === phone.link.room);
    expect(await manager.devices()).toEqual([]);
    await expect(manager.revoke(phone.welcome!.device)).rejects.toThrow(NOT_PAIRED);
  });

  it('unpairs a phone that asks to be', async () => {
    const phone = await paired();
    phone.send({ k: 'unpair' });
    await relay.waitFor((record) => record.t === 'http-delete' && record.room === phone.link.room);
    expect(await manager.devices()).toEqual([]);
  });
});

describe('relay rooms over time', () => {
  it('joins again after the relay drops the socket, and reopens stored rooms at start', async () => {
    const phone = await paired();
    const room = phone.link.room;
    relay.kick(room, 'daemon', 1006);
    await relay.waitFor(() => relay.count(daemonJoined(room)) >= 2);

    manager.stop();
    manager = newManager();
    await manager.start();
    await relay.waitFor(() => relay.count(daemonJoined(room)) >= 3);
    const rejoin = new FakePhone(phone.link, phone.keys);
    phones.push(rejoin);
    await rejoin.join(phone.welcome!.roomKey);
    await rejoin.pair({ n: 2, otp: undefined });
    expect(rejoin.welcome?.device).toBe(phone.welcome?.device);
  });

  it('forwards each engine event once and wakes the phones for a new approval', async () => {
    let streamed = 0;
    // Each project's feed numbers its own events from 1.
    engine.answers.set('GET /v0/projects', () => ({ status: 200, body: [{ id: 'p1' }, { id: 'p2' }] }));
    engine.answers.set('GET /v0/projects/p1/stream', () => {
      if (!phones[0]?.welcome) return { status: 200, body: [] };
      streamed += 1;
      const events = [{ id: 1, kind: 'approval', approval: 'a1' }];
      if (streamed > 1) events.push({ id: 2, kind: 'note', approval: '' });
      return { status: 200, body: { events } };
    });
    engine.answers.set('GET /v0/projects/p2/stream', () => {
      if (!phones[0]?.welcome) return { status: 200, body: [] };
      return { status: 200, body: { events: [{ id: 1, kind: 'task', approval: '' }] } };
    });
    engine.answers.set('GET /v0/approvals', () => ({ status: 200, body: [{ id: 'a1' }] }));
    const phone = await paired();
    await phone.nextMessage((message) => message.k === 'evt' && (message.event as { id: string }).id === '2');
    expect(phone.received.filter((message) => message.k === 'evt').map((message) => message.event)).toEqual([
      { id: '1', kind: 'approval', approval: 'a1' },
      { id: '1', kind: 'task', approval: '' },
      { id: '2', kind: 'note', approval: '' },
    ]);
    expect(engine.calls.some((call) => call.path === '/v0/projects/p1/stream?after=1')).toBe(true);
    await relay.waitFor((record) => record.t === 'http-notify' && record.room === phone.link.room);
    expect(kv.values.get(NOTIFIED_KEY)).toEqual(['a1']);
  });
});

describe('remote-agent MCP room', () => {
  it('passes a joined agent call to the engine and its answer back through the relay', async () => {
    engine.mcpAnswer = async () => ({ status: 200, body: '{"jsonrpc":"2.0"}', content_type: 'application/json', session_id: 's-2' });
    const address = await manager.mcpAddress();
    const room = address.split('/mcp/')[1];
    expect(address).toBe(`http://127.0.0.1:${relay.port}/mcp/${room}`);
    expect(await manager.mcpAddress()).toBe(address);
    await relay.waitFor(daemonJoined(room));

    const answer = await relay.callMcp(room, 'Bearer cvjt_abcdefgh', '{"id":1}', {
      'Mcp-Session-Id': 's-1',
      'MCP-Protocol-Version': '2025-06-18',
    });
    expect(answer.status).toBe(200);
    expect(answer.headers.get('mcp-session-id')).toBe('s-2');
    expect(await answer.text()).toBe('{"jsonrpc":"2.0"}');
    expect(engine.mcpCalls).toEqual([
      { bearer: 'cvjt_abcdefgh', body: '{"id":1}', sessionId: 's-1', protocolVersion: '2025-06-18' },
    ]);

    const refused = await relay.callMcp(room, 'Bearer cvjt_abcdefg', '{}');
    expect(refused.status).toBe(401);
    expect(await refused.json()).toEqual({ error: { code: 'unauthorized', message: 'Sign in required', retry_safe: false } });
    expect(engine.mcpCalls).toHaveLength(1);
    expect(kv.values.get('desk:mcp')).toEqual({ room, daemonKey: expect.any(String) });
  });

  const call = { id: 'c1', auth: '  bearer cvjt_abcdefgh  ', body: '{}' };
  it.each([
    ['the engine down', async () => Promise.reject(new Error('down')), 503, 'unavailable', 'The workspace on this computer is not running'],
    ['an answer over 2 MiB', async () => ({ status: 200, body: 'z'.repeat(2 * 1024 * 1024 + 1) }), 502, 'limit', 'The answer is too large for the relay'],
    ['a status of 600', async () => ({ status: 600, body: '' }), 502, 'unavailable', 'The workspace gave an unexpected answer'],
    ['a status of 101', async () => ({ status: 101, body: '' }), 502, 'unavailable', 'The workspace gave an unexpected answer'],
  ])('answers %s', async (_, answer, status, code, message) => {
    engine.mcpAnswer = answer as () => Promise<EngineMcpReply>;
    expect(await answerMcp(engine, call)).toEqual({
      t: 'mcp-reply',
      id: 'c1',
      status,
      body: JSON.stringify({ error: { code, message, retry_safe: true } }),
      contentType: 'application/json',
    });
  });

  it('keeps a printable content type and session id, and drops others', async () => {
    engine.mcpAnswer = async () => ({ status: 204, body: '', content_type: 'text/event-stream', session_id: 'bad\tid' });
    expect(await answerMcp(engine, { ...call, auth: 'Bearer cvjt_' + 'a'.repeat(256) })).toEqual({
      t: 'mcp-reply', id: 'c1', status: 204, body: '', contentType: 'text/event-stream',
    });
    engine.mcpAnswer = async () => ({ status: 200, body: '', content_type: 'x'.repeat(129), session_id: 's' });
    expect(await answerMcp(engine, call)).toMatchObject({ contentType: 'application/json', sessionId: 's' });
    for (const auth of ['Bearer CVJT_abcdefgh', 'Token cvjt_abcdefgh', 'Bearer cvjt_abc.defgh', 'Bearer cvjt_' + 'a'.repeat(257)]) {
      expect(await answerMcp(engine, { ...call, auth })).toMatchObject({ status: 401 });
    }
  });
});
