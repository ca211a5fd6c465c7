// The phone link's settings: the relay it goes through, the phone's web
// page, and its timings. The relay origin and the phone page are build
// settings (Vite defines filled from the CMake cache).

export interface Timings {
  pingMs: number;
  ackMs: number;
  backoffMinMs: number;
  backoffMaxMs: number;
  approvalDebounceMs: number;
  // Carried for the phone's side; the desktop does not use these.
  requestMs: number;
  connectMs: number;
  pairMs: number;
}

export const TIMINGS: Readonly<Timings> = Object.freeze({
  pingMs: 20000,
  ackMs: 5000,
  backoffMinMs: 500,
  backoffMaxMs: 30000,
  approvalDebounceMs: 1500,
  requestMs: 20000,
  connectMs: 10000,
  pairMs: 30000,
});

export interface LinkSettings {
  relayOrigin: string;
  phoneWebUrl: string;
  timings: Timings;
}

export const RELAY_ADDRESS_REFUSED = 'The relay address is not a wss:// address.';
export const NO_RELAY = 'This build was made without a relay.';

export interface RelayOrigins {
  // scheme "//" host, for the sockets
  socket: string;
  // the same host over http(s), for the relay's HTTP calls
  http: string;
}

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost']);

// Whether an address names this computer itself.
export function isLoopback(url: URL): boolean {
  return LOOPBACK_HOSTS.has(url.hostname);
}

// wss, or ws on the loopback host; nothing but scheme, host and port.
export function relayOrigins(text: string): RelayOrigins | null {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  const secure = url.protocol === 'wss:';
  if (!secure && !(url.protocol === 'ws:' && isLoopback(url))) return null;
  if (url.username !== '' || url.password !== '' || text.includes('?') || text.includes('#')) return null;
  if (url.pathname !== '' && url.pathname !== '/') return null;
  const socket = `${url.protocol}//${url.host}`;
  return { socket, http: socket.replace(/^ws/, 'http') };
}

declare const __CORVANDEL_RELAY_ORIGIN__: string;
declare const __CORVANDEL_PHONE_WEB_URL__: string;

export function builtSettings(): LinkSettings {
  return {
    relayOrigin: typeof __CORVANDEL_RELAY_ORIGIN__ === 'string' ? __CORVANDEL_RELAY_ORIGIN__ : '',
    phoneWebUrl: typeof __CORVANDEL_PHONE_WEB_URL__ === 'string' ? __CORVANDEL_PHONE_WEB_URL__ : '',
    timings: TIMINGS,
  };
}
