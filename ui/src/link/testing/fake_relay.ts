/// <reference types="node" />
// A relay for tests, on loopback: rooms claimed over HTTP, sockets that
// join a room as "daemon" or "phone", frames passed to the other side with
// an ack, presence messages, push notifications recorded, and remote-agent
// MCP calls handed to the room's daemon. Written from the relay's messages
// alone; it shares no code with the link.
import { createHash } from 'node:crypto';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { WebSocketServer, type WebSocket } from 'ws';

type Role = 'daemon' | 'phone';

interface Member {
  socket: WebSocket;
  role: Role;
  room: string;
  authed: boolean;
}

interface Room {
  daemonKey: string;
  phoneKeySha256?: string;
}

export interface RelayRecord {
  t: string;
  room: string;
  role?: Role;
  [field: string]: unknown;
}

function fromBase64url(text: string): Buffer {
  return Buffer.from(text.replace(/-/g, '+').replace(/_/g, '/'), 'base64');
}

function bearer(request: IncomingMessage): string | undefined {
  const value = request.headers.authorization;
  return value?.startsWith('Bearer ') ? value.slice('Bearer '.length) : undefined;
}

function bodyOf(request: IncomingMessage): Promise<string> {
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = [];
    request.on('data', (chunk: Buffer) => chunks.push(chunk));
    request.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    request.on('error', reject);
  });
}

export class FakeRelay {
  readonly rooms = new Map<string, Room>();
  readonly members = new Set<Member>();
  // Every message the relay got from a socket and every HTTP call, in order.
  readonly records: RelayRecord[] = [];
  readonly notified: string[] = [];
  readonly deleted: string[] = [];
  // When false, frames are passed on but never acknowledged.
  acks = true;
  private readonly waiters: Array<{ match: (record: RelayRecord) => boolean; resolve: (record: RelayRecord) => void }> = [];
  private readonly mcpWaiting = new Map<string, ServerResponse>();
  private mcpCalls = 0;

  private constructor(
    private readonly server: Server,
    private readonly sockets: WebSocketServer,
  ) {}

  static async start(port = 0): Promise<FakeRelay> {
    const server = createServer();
    const sockets = new WebSocketServer({ server });
    const relay = new FakeRelay(server, sockets);
    server.on('request', (request, response) => void relay.http(request, response));
    sockets.on('connection', (socket, request) => relay.connected(socket, request));
    await new Promise<void>((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, '127.0.0.1', () => resolve());
    });
    return relay;
  }

  get port(): number {
    return (this.server.address() as AddressInfo).port;
  }

  get origin(): string {
    return `ws://127.0.0.1:${this.port}`;
  }

  async stop(): Promise<void> {
    for (const member of this.members) member.socket.terminate();
    await new Promise<void>((resolve) => this.sockets.close(() => resolve()));
    await new Promise<void>((resolve) => this.server.close(() => resolve()));
  }

  // Resolves with the first record, past or future, that matches.
  waitFor(match: (record: RelayRecord) => boolean): Promise<RelayRecord> {
    const past = this.records.find(match);
    if (past) return Promise.resolve(past);
    return new Promise((resolve) => this.waiters.push({ match, resolve }));
  }

  // Resolves with the next record from now on that matches.
  next(match: (record: RelayRecord) => boolean): Promise<RelayRecord> {
    return new Promise((resolve) => this.waiters.push({ match, resolve }));
  }

  count(match: (record: RelayRecord) => boolean): number {
    return this.records.filter(match).length;
  }

  membersOf(room: string, role: Role): Member[] {
    return [...this.members].filter((member) => member.room === room && member.role === role);
  }

  // Closes the room's sockets of that role with a code; 1006 drops them.
  kick(room: string, role: Role, code: number, reason = ''): void {
    for (const member of this.membersOf(room, role)) {
      if (code === 1006) member.socket.terminate();
      else member.socket.close(code, reason);
    }
  }

  sendError(room: string, role: Role, reason: string): void {
    for (const member of this.membersOf(room, role)) member.socket.send(JSON.stringify({ t: 'error', reason }));
  }

  // A remote agent's call to the room's MCP address, as the relay's HTTP
  // side would hand it over.
  async callMcp(room: string, auth: string, body: string, headers: Record<string, string> = {}): Promise<Response> {
    return fetch(`http://127.0.0.1:${this.port}/mcp/${room}`, {
      method: 'POST',
      headers: { Authorization: auth, 'Content-Type': 'application/json', ...headers },
      body,
    });
  }

  private record(record: RelayRecord): void {
    this.records.push(record);
    for (let i = 0; i < this.waiters.length; ) {
      if (this.waiters[i].match(record)) this.waiters.splice(i, 1)[0].resolve(record);
      else i += 1;
    }
  }

  private async http(request: IncomingMessage, response: ServerResponse): Promise<void> {
    const url = new URL(request.url ?? '/', 'http://relay');
    const parts = url.pathname.split('/').filter(Boolean);
    const body = await bodyOf(request);
    const key = bearer(request);
    // The desktop's page calls from its own origin, so the relay allows
    // cross-origin calls, as a deployed relay must.
    response.setHeader('Access-Control-Allow-Origin', '*');
    const answer = (status: number, text = '') => {
      response.writeHead(status, { 'Content-Type': 'application/json' });
      response.end(text);
    };
    if (request.method === 'OPTIONS') {
      response.writeHead(204, {
        'Access-Control-Allow-Methods': 'PUT, DELETE, POST',
        'Access-Control-Allow-Headers': 'Authorization, Content-Type',
      });
      response.end();
      return;
    }
    if (request.method === 'PUT' && parts[0] === 'rooms' && parts.length === 2) {
      const claim = JSON.parse(body || '{}') as { phone_key_sha256?: string };
      const existing = this.rooms.get(parts[1]);
      if (!key || (existing && existing.daemonKey !== key)) return answer(403);
      this.rooms.set(parts[1], { daemonKey: key, phoneKeySha256: claim.phone_key_sha256 });
      this.record({ t: 'http-claim', room: parts[1], ...claim });
      return answer(204);
    }
    if (request.method === 'DELETE' && parts[0] === 'rooms' && parts.length === 2) {
      const room = this.rooms.get(parts[1]);
      if (!room || room.daemonKey !== key) return answer(403);
      this.rooms.delete(parts[1]);
      this.deleted.push(parts[1]);
      this.record({ t: 'http-delete', room: parts[1] });
      return answer(204);
    }
    if (request.method === 'POST' && parts[0] === 'push' && parts[2] === 'notify' && parts.length === 3) {
      const room = this.rooms.get(parts[1]);
      if (!room || room.daemonKey !== key) return answer(403);
      this.notified.push(parts[1]);
      this.record({ t: 'http-notify', room: parts[1] });
      return answer(204);
    }
    if (request.method === 'POST' && parts[0] === 'mcp' && parts.length === 2) {
      const daemon = this.membersOf(parts[1], 'daemon')[0];
      if (!daemon) return answer(503, '{"error":"no daemon"}');
      const id = `call-${++this.mcpCalls}`;
      this.mcpWaiting.set(id, response);
      const call: Record<string, unknown> = { t: 'mcp', id, auth: request.headers.authorization ?? '', body };
      const session = request.headers['mcp-session-id'];
      const version = request.headers['mcp-protocol-version'];
      if (typeof session === 'string') call.sessionId = session;
      if (typeof version === 'string') call.protocolVersion = version;
      daemon.socket.send(JSON.stringify(call));
      return;
    }
    answer(404);
  }

  private connected(socket: WebSocket, request: IncomingMessage): void {
    const url = new URL(request.url ?? '/', 'http://relay');
    const roomId = url.searchParams.get('relayId') ?? '';
    let member: Member | null = null;
    socket.on('message', (data, isBinary) => {
      if (isBinary) return;
      let message: Record<string, unknown>;
      try {
        message = JSON.parse(data.toString());
      } catch {
        return;
      }
      this.record({ ...message, t: String(message.t), room: roomId, role: member?.role ?? (message.role as Role) });
      if (!member) {
        member = this.hello(socket, roomId, message);
        return;
      }
      this.fromMember(member, message);
    });
    socket.on('close', (code) => {
      if (!member) return;
      this.members.delete(member);
      this.record({ t: 'closed', room: member.room, role: member.role, code });
      this.tellOthers(member, { t: 'peer', role: member.role, up: false });
    });
  }

  private hello(socket: WebSocket, roomId: string, message: Record<string, unknown>): Member | null {
    if (message.t !== 'hello' || message.relayId !== roomId || (message.role !== 'daemon' && message.role !== 'phone')) {
      socket.close(1008, 'hello first');
      return null;
    }
    const room = this.rooms.get(roomId);
    if (!room) {
      socket.send(JSON.stringify({ t: 'error', reason: 'unknown relay' }));
      return null;
    }
    const role = message.role as Role;
    let authed = false;
    if (role === 'daemon') {
      if (message.key !== room.daemonKey) {
        socket.send(JSON.stringify({ t: 'error', reason: 'not allowed' }));
        return null;
      }
      authed = true;
      for (const old of this.membersOf(roomId, 'daemon')) old.socket.close(4001, 'replaced');
    } else if (typeof message.key === 'string' && room.phoneKeySha256) {
      authed = createHash('sha256').update(fromBase64url(message.key)).digest('hex') === room.phoneKeySha256;
    }
    const member: Member = { socket, role, room: roomId, authed };
    const peers = [...this.members].filter((other) => other.room === roomId).length;
    this.members.add(member);
    socket.send(JSON.stringify({ t: 'joined', peers, authed }));
    this.record({ t: 'joined', room: roomId, role, authed });
    this.tellOthers(member, { t: 'peer', role, up: true });
    return member;
  }

  private fromMember(member: Member, message: Record<string, unknown>): void {
    if (message.t === 'frame') {
      const others = [...this.members].filter((other) => other.room === member.room && other.role !== member.role);
      for (const other of others) {
        other.socket.send(JSON.stringify({ t: 'frame', seq: message.seq, nonce: message.nonce, box: message.box }));
      }
      if (this.acks) member.socket.send(JSON.stringify({ t: 'ack', delivered: others.length }));
    } else if (message.t === 'mcp-reply' && member.role === 'daemon') {
      const response = this.mcpWaiting.get(String(message.id));
      if (!response) return;
      this.mcpWaiting.delete(String(message.id));
      const headers: Record<string, string> = { 'Content-Type': String(message.contentType) };
      if (typeof message.sessionId === 'string') headers['Mcp-Session-Id'] = message.sessionId;
      response.writeHead(Number(message.status), headers);
      response.end(String(message.body));
    }
  }

  private tellOthers(member: Member, message: Record<string, unknown>): void {
    for (const other of this.members) {
      if (other !== member && other.room === member.room) other.socket.send(JSON.stringify(message));
    }
  }
}
