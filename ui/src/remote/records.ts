// The phone pairing records as the pairing commands answer them: the
// started pairing and the paired devices. An answer that does not read is
// the other side's fault, shown rather than half-read.
import { fieldsOf, listOf, readOrFail } from '../views/observable';

export interface PairStart {
  host: string;
  port: number;
  token: string;
  expiresAt: number;
  link: string;
}

export interface Device {
  id: string;
  name: string;
  scopes: string[];
  createdAt: number;
}

const isText = (value: unknown): value is string => typeof value === 'string';
const isWhole = (value: unknown): value is number => typeof value === 'number' && Number.isInteger(value) && value >= 0;

// A direct pairing link a phone can use: version 2, the direct transport,
// a host, a token and a port from 1 to 65535, and no relay key.
export function directPairLink(link: string): boolean {
  if (!link.startsWith('corvandel://pair?')) return false;
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return false;
  }
  const query = url.searchParams;
  const port = query.get('port') ?? '';
  return (
    url.protocol === 'corvandel:' &&
    url.host === 'pair' &&
    query.get('v') === '2' &&
    query.get('transport') === 'direct' &&
    (query.get('host') ?? '') !== '' &&
    (query.get('token') ?? '') !== '' &&
    /^\d{1,5}$/.test(port) &&
    Number(port) >= 1 &&
    Number(port) <= 65535 &&
    !query.has('key')
  );
}

function pairStartOf(value: unknown): PairStart | null {
  const fields = fieldsOf(value);
  if (!fields) return null;
  const { host, port, token, expires_at: expiresAt, link } = fields;
  if (!isText(host) || !isWhole(port) || !isText(token) || !isWhole(expiresAt) || !isText(link)) return null;
  if (!directPairLink(link)) return null;
  return { host, port, token, expiresAt, link };
}

function deviceOf(value: unknown): Device | null {
  const fields = fieldsOf(value);
  if (!fields) return null;
  const { id, name, scopes, created_at: createdAt } = fields;
  if (!isText(id) || !isText(name) || !Array.isArray(scopes) || !scopes.every(isText) || !isWhole(createdAt)) return null;
  return { id, name, scopes, createdAt };
}

export function readPairStart(answer: unknown): PairStart {
  return readOrFail(answer, pairStartOf);
}

export function readDevice(answer: unknown): Device {
  return readOrFail(answer, deviceOf);
}

export function readDevices(answer: unknown): Device[] {
  return listOf(answer, deviceOf);
}
