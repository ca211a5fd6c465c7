// The relay's HTTP calls, each with the room's daemonKey as bearer:
// claiming a room, closing it, and waking the room's phone.
import { isLoopback } from './settings';

export type Fetch = (url: string, init: RequestInit) => Promise<Response>;

export const RELAY_REFUSED = 'The relay did not accept this computer. Try again.';
export const RELAY_UNREACHABLE = "Could not reach the relay. Check this computer's internet connection.";
// A relay that did not answer a claim, which the pages tell from a refusal.
export class RelayUnreachable extends Error {}

// Why a claim got no answer: a relay on this computer is itself not
// answering; one elsewhere most often lies behind this computer's connection.
export function unreachableText(origin: string): string {
  const url = new URL(origin);
  return isLoopback(url) ? `The relay at ${url.host}, on this computer, does not answer.` : RELAY_UNREACHABLE;
}

export const ROOM_NOT_CLOSED = 'Corvandel: the relay room could not be closed; it can no longer be used.';

// A relay that takes a request and never answers would leave the page
// waiting for good.
export const RELAY_CALL_LIMIT_MS = 20_000;

export class RelayHttp {
  constructor(
    private readonly origin: string, // http or https
    private readonly fetcher: Fetch,
    private readonly limitMs = RELAY_CALL_LIMIT_MS,
  ) {}

  // `phoneKeySha256` for a phone's room; none for the MCP room.
  async claim(room: string, daemonKey: string, phoneKeySha256?: string): Promise<void> {
    const body = phoneKeySha256 === undefined ? {} : { phone_key_sha256: phoneKeySha256 };
    let response: Response;
    try {
      response = await this.call('PUT', `/rooms/${room}`, daemonKey, body);
    } catch {
      throw new RelayUnreachable(unreachableText(this.origin));
    }
    if (response.status !== 204) throw new Error(RELAY_REFUSED);
  }

  // Failures are only logged: the room is simply abandoned.
  async close(room: string, daemonKey: string, log: (line: string) => void): Promise<void> {
    try {
      const response = await this.call('DELETE', `/rooms/${room}`, daemonKey);
      if (!response.ok) log(ROOM_NOT_CLOSED);
    } catch {
      log(ROOM_NOT_CLOSED);
    }
  }

  async notify(room: string, daemonKey: string): Promise<void> {
    const response = await this.call('POST', `/push/${room}/notify`, daemonKey);
    if (!response.ok) throw new Error(`the relay answered ${response.status}`);
  }

  private call(method: string, path: string, daemonKey: string, body?: unknown): Promise<Response> {
    const headers: Record<string, string> = { Authorization: `Bearer ${daemonKey}` };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    return this.fetcher(this.origin + path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      redirect: 'error',
      credentials: 'omit',
      signal: AbortSignal.timeout(this.limitMs),
    });
  }
}
