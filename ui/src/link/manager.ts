// The link manager: one per window. It keeps a relay room for every paired
// phone and for remote agents' MCP calls, offers new pairings, answers the
// phones' requests, forwards the engine's events and wakes the phones when
// an approval waits.
import nacl from 'tweetnacl';
import { randomUuid } from '../uuid';
import { Channel, TOO_LARGE, frameContent, openJson, type LinkMessage } from './channel';
import { errorBody, type EngineLink } from './engine';
import { constantTimeEqual, fromBase64url, newRoomId, randomBytes, sha256Hex, toBase64url, utf8 } from './encoding';
import { EventFeed, idOf, listOf, type EngineEvent, type Visibility } from './events';
import { answerMcp } from './mcp';
import { pairCode } from './paircode';
import { RelayHttp, type Fetch } from './relay_http';
import { PhoneRequests } from './requests';
import { NO_RELAY, RELAY_ADDRESS_REFUSED, relayOrigins, type LinkSettings, type RelayOrigins } from './settings';
import { RelaySocket, type RelayFrame, type SocketFactory } from './socket';
import type { LinkStore, McpRoom, PairedPhone } from './store';

export const OFFER_MS = 300_000;
const MAX_MISSES = 5;
const MAX_NAME = 40;
const HELLO_MIN_BOX = 32 + 16 + 2;
export const NOT_PAIRED = 'This device is not paired with this workspace.';

export interface LinkDeps {
  settings: LinkSettings;
  engine: EngineLink;
  store: LinkStore;
  connect: SocketFactory;
  fetch: Fetch;
  visibility: Visibility;
  log?: (line: string) => void;
  random?: () => number;
}

export interface Offer {
  link: string;
  code: string;
  expires_at: string;
}

export interface Device {
  id: string;
  name: string;
  fingerprint: string;
  paired_at: string;
}

interface PendingOffer {
  room: string;
  daemonKey: string;
  roomKey: Uint8Array;
  keys: nacl.BoxKeyPair;
  otp: Uint8Array;
  expiresAt: number;
  used: boolean;
  misses: number;
  timer: ReturnType<typeof setTimeout>;
  phoneRoom: PhoneRoom;
  shown: Offer;
}

interface Hello {
  n: number;
  eph: Uint8Array;
  otp?: string;
  name?: string;
}

// A room shared with one phone: the paired one, or the one an offer waits for.
interface PhoneRoom {
  socket: RelaySocket;
  deskSecret: Uint8Array;
  deskPublic: Uint8Array;
  phone: PairedPhone | null;
  channel: Channel | null;
  requests: PhoneRequests;
}

function helloOf(message: LinkMessage): Hello | null {
  const { v, n, eph, otp, name } = message as Record<string, unknown>;
  if (message.k !== 'hello' || v !== 1 || !Number.isSafeInteger(n) || (n as number) < 1) return null;
  const ephemeral = typeof eph === 'string' ? fromBase64url(eph) : null;
  if (!ephemeral || ephemeral.length !== nacl.box.publicKeyLength) return null;
  if (otp !== undefined && (typeof otp !== 'string' || otp.length > 64)) return null;
  if (name !== undefined && (typeof name !== 'string' || name.length > 80)) return null;
  return { n: n as number, eph: ephemeral, otp: otp as string | undefined, name: name as string | undefined };
}

// Control characters removed, trimmed, at most 40 characters.
export function phoneName(name: string | undefined): string {
  const cleaned = Array.from((name ?? '').replace(/\p{Cc}/gu, '').trim()).slice(0, MAX_NAME).join('').trim();
  return cleaned === '' ? 'Phone' : cleaned;
}

export class LinkManager {
  private readonly origins: RelayOrigins | null;
  private readonly relay: RelayHttp | null;
  private readonly rooms = new Map<string, PhoneRoom>();
  private mcpSocket: RelaySocket | null = null;
  private mcpRoom: Promise<McpRoom> | null = null;
  private offerValue: PendingOffer | null = null;
  private readonly feed: EventFeed;
  private approvalTimer: ReturnType<typeof setTimeout> | null = null;
  private running = false;
  private readonly listeners = new Set<() => void>();
  private readonly log: (line: string) => void;

  constructor(private readonly deps: LinkDeps) {
    this.origins = relayOrigins(deps.settings.relayOrigin);
    this.relay = this.origins ? new RelayHttp(this.origins.http, deps.fetch) : null;
    this.log = deps.log ?? ((line) => console.warn(line));
    this.feed = new EventFeed(deps.engine, deps.visibility, {
      event: (event) => this.forward(event),
      approvalsMayHaveChanged: () => this.approvalsLater(),
    });
  }

  // Whether the build names a relay at all; without one the link stays
  // off, which its pages say as a state of the build, not as a failure.
  get hasRelay(): boolean {
    return this.deps.settings.relayOrigin !== '';
  }

  // Null when the link can run or the build has no relay; otherwise why not.
  get problem(): string | null {
    return this.origins || !this.hasRelay ? null : RELAY_ADDRESS_REFUSED;
  }

  // Called whenever the paired phones or the offer change.
  onChange(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  async start(): Promise<void> {
    if (this.running || !this.origins) return;
    this.running = true;
    for (const phone of await this.deps.store.devices()) this.openPhoneRoom(phone);
    const mcp = await this.deps.store.mcpRoom();
    if (mcp && this.running) {
      this.mcpRoom = Promise.resolve(mcp);
      this.openMcpSocket(mcp);
    }
    this.feed.start();
    void this.checkApprovals();
  }

  stop(): void {
    this.running = false;
    this.cancelOffer();
    this.feed.stop();
    if (this.approvalTimer !== null) clearTimeout(this.approvalTimer);
    this.approvalTimer = null;
    for (const room of this.rooms.values()) room.socket.stop();
    this.rooms.clear();
    this.mcpSocket?.stop();
    this.mcpSocket = null;
    this.mcpRoom = null;
  }

  async offer(): Promise<Offer> {
    const { origins, relay } = this.ready();
    this.cancelOffer();
    const room = newRoomId();
    const daemonKey = toBase64url(randomBytes(32));
    const roomKey = randomBytes(32);
    const keys = nacl.box.keyPair();
    const otp = randomBytes(16);
    await relay.claim(room, daemonKey, await sha256Hex(roomKey));
    const expiresAt = Date.now() + OFFER_MS;
    const phoneRoom = this.phoneRoom(room, daemonKey, keys.secretKey, null);
    const query = new URLSearchParams({
      v: '1',
      room,
      key: toBase64url(keys.publicKey),
      token: toBase64url(otp),
      relay: origins.socket,
    });
    const shown: Offer = {
      link: `corvandel://pair?${query}`,
      code: pairCode(keys.publicKey),
      expires_at: new Date(expiresAt).toISOString(),
    };
    const offer: PendingOffer = {
      room,
      daemonKey,
      roomKey,
      keys,
      otp,
      expiresAt,
      used: false,
      misses: 0,
      timer: setTimeout(() => this.cancelOffer(offer), OFFER_MS),
      phoneRoom,
      shown,
    };
    this.offerValue = offer;
    phoneRoom.socket.start();
    this.changed();
    return shown;
  }

  // The offer still waiting for its phone, if any.
  get currentOffer(): Offer | null {
    return this.offerValue && !this.offerValue.used ? this.offerValue.shown : null;
  }

  async devices(): Promise<Device[]> {
    return (await this.deps.store.devices()).map(({ id, name, fingerprint, paired_at }) => ({ id, name, fingerprint, paired_at }));
  }

  async revoke(id: string): Promise<void> {
    const phone = (await this.deps.store.devices()).find((entry) => entry.id === id);
    if (!phone) throw new Error(NOT_PAIRED);
    const room = this.rooms.get(phone.room);
    if (room) {
      this.send(room, { k: 'bye', reason: 'revoked' });
      room.socket.stop();
      this.rooms.delete(phone.room);
    }
    await this.deps.store.removePhone(id);
    this.changed();
    await this.relay?.close(phone.room, phone.daemonKey, this.log);
  }

  // The address remote agents call; the room is made the first time.
  async mcpAddress(): Promise<string> {
    const { origins, relay } = this.ready();
    if (!this.mcpRoom) {
      const making = (async () => {
        const stored = await this.deps.store.mcpRoom();
        if (stored) return stored;
        const fresh = { room: newRoomId(), daemonKey: toBase64url(randomBytes(32)) };
        await relay.claim(fresh.room, fresh.daemonKey);
        await this.deps.store.saveMcpRoom(fresh);
        return fresh;
      })();
      this.mcpRoom = making;
      making.then(
        (room) => {
          if (this.running && this.mcpRoom === making && !this.mcpSocket) this.openMcpSocket(room);
        },
        () => {
          if (this.mcpRoom === making) this.mcpRoom = null;
        },
      );
    }
    const { room } = await this.mcpRoom;
    return `${origins.http}/mcp/${room}`;
  }

  private ready(): { origins: RelayOrigins; relay: RelayHttp } {
    if (!this.origins || !this.relay) throw new Error(this.hasRelay ? RELAY_ADDRESS_REFUSED : NO_RELAY);
    return { origins: this.origins, relay: this.relay };
  }

  private openPhoneRoom(phone: PairedPhone): void {
    const secret = fromBase64url(phone.deskSecret);
    if (!secret || secret.length !== nacl.box.secretKeyLength) return;
    this.phoneRoom(phone.room, phone.daemonKey, secret, phone).socket.start();
  }

  private phoneRoom(room: string, daemonKey: string, deskSecret: Uint8Array, phone: PairedPhone | null): PhoneRoom {
    const entry: PhoneRoom = {
      deskSecret,
      deskPublic: nacl.box.keyPair.fromSecretKey(deskSecret).publicKey,
      phone,
      channel: null,
      requests: new PhoneRequests(this.deps.engine),
      socket: new RelaySocket({
        origin: this.origins!.socket,
        room,
        daemonKey,
        timings: this.deps.settings.timings,
        connect: this.deps.connect,
        random: this.deps.random,
        log: this.log,
        listener: {
          frame: (frame) => this.frame(entry, frame),
          peer: (role) => {
            if (role === 'phone') entry.channel = null;
          },
          ended: (reason) => this.log(`relay room ended: ${reason}`),
        },
      }),
    };
    if (phone) this.rooms.set(room, entry);
    return entry;
  }

  private frame(room: PhoneRoom, frame: RelayFrame): void {
    if (room.channel) {
      const { opened, message } = room.channel.receive(frame.nonce, frame.box);
      if (opened) {
        if (message) this.message(room, message).catch((error) => this.log(`phone message failed: ${String(error)}`));
        return;
      }
    }
    this.hello(room, frame).catch((error) => this.log(`hello failed: ${String(error)}`));
  }

  private async hello(room: PhoneRoom, frame: RelayFrame): Promise<void> {
    const nonce = fromBase64url(frame.nonce);
    const box = fromBase64url(frame.box);
    if (!nonce || !box || nonce.length !== nacl.box.nonceLength || box.length < HELLO_MIN_BOX) return;
    const phonePublic = box.subarray(0, nacl.box.publicKeyLength);
    const content = frameContent(openJson(nacl.box.open(box.subarray(nacl.box.publicKeyLength), nonce, phonePublic, room.deskSecret)));
    if (!content || content.from !== 'phone' || !content.m) return;
    const hello = helloOf(content.m);
    if (!hello) return;
    let phone: PairedPhone;
    if (room.phone) {
      const known = fromBase64url(room.phone.phonePublic);
      if (!known || !constantTimeEqual(known, phonePublic) || hello.n <= room.phone.hellos) return;
      phone = { ...room.phone, hellos: hello.n };
    } else {
      const paired = this.pairNew(room, phonePublic, hello);
      if (!paired) return;
      phone = paired;
    }
    room.phone = phone;
    this.rooms.set(phone.room, room);
    await this.deps.store.savePhone(phone);
    this.changed();
    this.welcome(room, phone, phonePublic, hello, content.s);
  }

  // The record of a phone that gave the offer's one-time code, or null.
  private pairNew(room: PhoneRoom, phonePublic: Uint8Array, hello: Hello): PairedPhone | null {
    const offer = this.offerValue;
    if (!offer || offer.phoneRoom !== room || offer.used || Date.now() > offer.expiresAt) return null;
    const given = hello.otp === undefined ? null : fromBase64url(hello.otp);
    if (!given || !constantTimeEqual(given, offer.otp)) {
      offer.misses += 1;
      if (offer.misses >= MAX_MISSES) offer.used = true;
      return null;
    }
    offer.used = true;
    this.endOffer(offer);
    return {
      id: randomUuid(),
      name: phoneName(hello.name),
      fingerprint: pairCode(offer.keys.publicKey),
      paired_at: new Date().toISOString(),
      room: offer.room,
      daemonKey: offer.daemonKey,
      roomKey: toBase64url(offer.roomKey),
      deskSecret: toBase64url(offer.keys.secretKey),
      phonePublic: toBase64url(phonePublic),
      hellos: hello.n,
    };
  }

  private welcome(room: PhoneRoom, phone: PairedPhone, phonePublic: Uint8Array, hello: Hello, helloNumber: number): void {
    const ephemeral = nacl.box.keyPair();
    const welcome = {
      k: 'welcome',
      v: 1,
      re: toBase64url(hello.eph),
      eph: toBase64url(ephemeral.publicKey),
      device: phone.id,
      fp: phone.fingerprint,
      roomKey: phone.roomKey,
    };
    const nonce = randomBytes(nacl.box.nonceLength);
    const content = utf8(JSON.stringify({ s: 1, from: 'desk', m: welcome }));
    const box = nacl.box(content, nonce, phonePublic, room.deskSecret);
    room.channel = new Channel(nacl.box.before(hello.eph, ephemeral.secretKey), 'desk', {
      sent: 1,
      lastReceived: helloNumber,
    });
    room.socket.sendFrame(toBase64url(nonce), toBase64url(box));
  }

  private async message(room: PhoneRoom, message: LinkMessage): Promise<void> {
    if (message.k === 'unpair' && room.phone) {
      await this.revoke(room.phone.id).catch((error) => this.log(`unpair failed: ${String(error)}`));
      return;
    }
    if (message.k !== 'req') return;
    const { id, method, path, body } = message as Record<string, unknown>;
    if (typeof id !== 'string' || id.length > 64) return;
    const reply = await room.requests.answer(method, path, body);
    this.send(room, { k: 'res', id, status: reply.status, body: reply.body }, id);
  }

  // Sends on the room's channel; stops at the first frame the socket refuses.
  private send(room: PhoneRoom, message: LinkMessage, requestId?: string): void {
    if (!room.channel) return;
    const frames = room.channel.seal(message);
    if (typeof frames === 'string') {
      this.log(frames);
      if (requestId !== undefined) {
        this.send(room, { k: 'res', id: requestId, status: 502, body: errorBody('limit', TOO_LARGE, false) });
      }
      return;
    }
    for (const frame of frames) {
      if (!room.socket.sendFrame(frame.nonce, frame.box)) return;
    }
  }

  private forward(event: EngineEvent): void {
    for (const room of this.rooms.values()) this.send(room, { k: 'evt', event });
  }

  private approvalsLater(): void {
    if (this.approvalTimer !== null) clearTimeout(this.approvalTimer);
    this.approvalTimer = setTimeout(() => {
      this.approvalTimer = null;
      void this.checkApprovals();
    }, this.deps.settings.timings.approvalDebounceMs);
  }

  private async checkApprovals(): Promise<void> {
    try {
      const reply = await this.deps.engine.request('GET', '/v0/approvals?status=pending', null);
      if (reply.status < 200 || reply.status >= 300) throw new Error(`approvals answered ${reply.status}`);
      const ids = listOf(reply.body, 'approvals')
        .map(idOf)
        .filter((id): id is string => id !== null);
      const fresh = await this.deps.store.markNotified(ids);
      if (fresh.length === 0 || !this.relay) return;
      for (const phone of await this.deps.store.devices()) {
        await this.relay.notify(phone.room, phone.daemonKey).catch((error) => this.log(`notify failed: ${String(error)}`));
      }
    } catch (error) {
      this.log(`approvals check failed: ${String(error)}`);
    }
  }

  private cancelOffer(offer: PendingOffer | null = this.offerValue): void {
    if (!offer) return;
    this.endOffer(offer);
    if (!offer.phoneRoom.phone) {
      offer.phoneRoom.socket.stop();
      void this.relay?.close(offer.room, offer.daemonKey, this.log);
    }
    this.changed();
  }

  private endOffer(offer: PendingOffer): void {
    clearTimeout(offer.timer);
    if (this.offerValue === offer) this.offerValue = null;
  }

  private changed(): void {
    for (const listener of this.listeners) listener();
  }

  private openMcpSocket(room: McpRoom): void {
    const socket: RelaySocket = new RelaySocket({
      origin: this.origins!.socket,
      room: room.room,
      daemonKey: room.daemonKey,
      timings: this.deps.settings.timings,
      connect: this.deps.connect,
      random: this.deps.random,
      log: this.log,
      listener: {
        mcp: (call) =>
          answerMcp(this.deps.engine, call).then(
            (reply) => socket.send({ ...reply }),
            (error) => this.log(`remote-agent call failed: ${String(error)}`),
          ),
        ended: (reason) => this.log(`remote-agent room ended: ${reason}`),
      },
    });
    this.mcpSocket = socket;
    socket.start();
  }
}
