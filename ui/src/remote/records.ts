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

function pairStartOf(value: unknown): PairStart | null {
  const fields = fieldsOf(value);
  if (!fields) return null;
  const { host, port, token, expires_at: expiresAt, link } = fields;
  if (!isText(host) || !isWhole(port) || !isText(token) || !isWhole(expiresAt) || !isText(link)) return null;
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
