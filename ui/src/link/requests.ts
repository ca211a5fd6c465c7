// A paired phone's requests to the engine: a fixed list of paths, no
// tokens in queries, small bodies, and at most 16 at once.
import { errorBody, type EngineLink, type EngineReply } from './engine';

const ID = '[A-Za-z0-9_-]{1,128}';
const ALLOWED: Record<'GET' | 'POST', RegExp[]> = {
  GET: [
    '/v0/workspace',
    '/v0/projects',
    `/v0/projects/${ID}/tasks`,
    `/v0/projects/${ID}/stream`,
    `/v0/tasks/${ID}`,
    '/v0/approvals',
    '/v0/spend',
    '/v0/dots',
  ].map((path) => new RegExp(`^${path}$`)),
  POST: [`/v0/projects/${ID}/tasks`, `/v0/tasks/${ID}/run`, `/v0/approvals/${ID}`].map(
    (path) => new RegExp(`^${path}$`),
  ),
};
const SECRET_QUERY_KEYS = new Set(['access_token', 'token', 'authorization']);
const MAX_PATH = 2048;
const MAX_BODY = 16 * 1024;
export const MAX_IN_FLIGHT = 16;

export const NOT_ALLOWED: EngineReply = {
  status: 403,
  body: errorBody('unauthorized', 'Not allowed from your phone', false),
};
export const TOO_MANY: EngineReply = {
  status: 429,
  body: errorBody('limit', 'Too many requests from your phone at once.', true),
};
export function notRunning(method: string): EngineReply {
  return { status: 503, body: errorBody('limit', 'The workspace on your computer is not running.', method === 'GET') };
}

function queryKey(pair: string): string {
  const key = pair.split('=')[0].replace(/\+/g, ' ');
  try {
    return decodeURIComponent(key).toLowerCase();
  } catch {
    return key.toLowerCase();
  }
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function allowed(method: unknown, path: unknown, body: unknown): boolean {
  if (method !== 'GET' && method !== 'POST') return false;
  if (typeof path !== 'string' || path.length > MAX_PATH) return false;
  const parts = path.split('?');
  if (parts.length > 2 || !ALLOWED[method].some((pattern) => pattern.test(parts[0]))) return false;
  if (parts.length === 2 && parts[1].split('&').some((pair) => SECRET_QUERY_KEYS.has(queryKey(pair)))) return false;
  const hasBody = body !== undefined && body !== null;
  if (method === 'GET') return !hasBody;
  return !hasBody || (isPlainObject(body) && new TextEncoder().encode(JSON.stringify(body)).length <= MAX_BODY);
}

// One phone's requests in flight.
export class PhoneRequests {
  private inFlight = 0;

  constructor(private readonly engine: EngineLink) {}

  async answer(method: unknown, path: unknown, body: unknown): Promise<EngineReply> {
    if (!allowed(method, path, body)) return NOT_ALLOWED;
    if (this.inFlight >= MAX_IN_FLIGHT) return TOO_MANY;
    this.inFlight += 1;
    try {
      const reply = await this.engine.request(method as string, path as string, body ?? null);
      return { status: reply.status, body: reply.body };
    } catch {
      return notRunning(method as string);
    } finally {
      this.inFlight -= 1;
    }
  }
}
