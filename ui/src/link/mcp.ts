// Remote agents' MCP calls arriving on the MCP room: the join token is
// checked, the call goes to the engine, and its answer goes back.
import { errorBody, type EngineLink } from './engine';
import type { McpCall } from './socket';

export interface McpReplyMessage {
  t: 'mcp-reply';
  id: string;
  status: number;
  body: string;
  contentType: string;
  sessionId?: string;
}

const BEARER = /^\s*bearer\s+(cvjt_[A-Za-z0-9_-]{8,256})\s*$/i;
const PRINTABLE = /^[\x20-\x7e]+$/;
const MAX_ANSWER = 2 * 1024 * 1024;
export const MCP_CALL_MS = 25_000;
const JSON_TYPE = 'application/json';

function errorReply(id: string, status: number, code: string, message: string): McpReplyMessage {
  return {
    t: 'mcp-reply',
    id,
    status,
    body: JSON.stringify(errorBody(code, message, status >= 500)),
    contentType: JSON_TYPE,
  };
}

function printable(value: unknown, limit: number): string | undefined {
  return typeof value === 'string' && value.length <= limit && PRINTABLE.test(value) ? value : undefined;
}

// The token of an "Authorization" value, when it is a join token.
export function joinToken(auth: string): string | null {
  const match = BEARER.exec(auth);
  return match && match[1].startsWith('cvjt_') ? match[1] : null;
}

function withinTime<T>(work: Promise<T>, millis: number): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error('timed out')), millis);
  });
  return Promise.race([work, late]).finally(() => clearTimeout(timer));
}

export async function answerMcp(engine: EngineLink, call: McpCall): Promise<McpReplyMessage> {
  const token = joinToken(call.auth);
  if (token === null) return errorReply(call.id, 401, 'unauthorized', 'Sign in required');
  let reply;
  try {
    reply = await withinTime(engine.mcp(token, call.body, call.sessionId, call.protocolVersion), MCP_CALL_MS);
  } catch {
    return errorReply(call.id, 503, 'unavailable', 'The workspace on this computer is not running');
  }
  if (!Number.isInteger(reply.status) || reply.status < 200 || reply.status > 599) {
    return errorReply(call.id, 502, 'unavailable', 'The workspace gave an unexpected answer');
  }
  const body = typeof reply.body === 'string' ? reply.body : '';
  if (new TextEncoder().encode(body).length > MAX_ANSWER) {
    return errorReply(call.id, 502, 'limit', 'The answer is too large for the relay');
  }
  const answer: McpReplyMessage = {
    t: 'mcp-reply',
    id: call.id,
    status: reply.status,
    body,
    contentType: printable(reply.content_type, 128) ?? JSON_TYPE,
  };
  const sessionId = printable(reply.session_id, 256);
  if (sessionId !== undefined) answer.sessionId = sessionId;
  return answer;
}
