// The window's terminal-event channel: each message is {event, payload}.
// Messages this page does not know are dropped.

export interface TerminalExit {
  sessionId: string;
  code: number | null;
  detached: boolean;
}

export type TerminalEvent =
  | { event: 'terminal-output'; sessionId: string; data: Uint8Array }
  | { event: 'terminal-exit'; exit: TerminalExit }
  | { event: 'task-history-error'; message: string };

type Fields = Record<string, unknown>;

function fieldsOf(value: unknown): Fields | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Fields) : null;
}

// Standard base64 to the exact bytes it carries; null when it is not base64.
export function decodeBase64(text: string): Uint8Array | null {
  let binary: string;
  try {
    binary = atob(text);
  } catch {
    return null;
  }
  const bytes = new Uint8Array(binary.length);
  for (let index = 0; index < binary.length; index++) bytes[index] = binary.charCodeAt(index);
  return bytes;
}

export function parseTerminalEvent(message: unknown): TerminalEvent | null {
  const fields = fieldsOf(message);
  if (!fields) return null;
  const payload = fields.payload;
  if (fields.event === 'task-history-error') {
    return typeof payload === 'string' ? { event: 'task-history-error', message: payload } : null;
  }
  const body = fieldsOf(payload);
  if (!body || typeof body.sessionId !== 'string') return null;
  const sessionId = body.sessionId;
  if (fields.event === 'terminal-output') {
    const data = typeof body.data === 'string' ? decodeBase64(body.data) : null;
    return data ? { event: 'terminal-output', sessionId, data } : null;
  }
  if (fields.event === 'terminal-exit') {
    const code = typeof body.code === 'number' ? body.code : null;
    return { event: 'terminal-exit', exit: { sessionId, code, detached: body.detached === true } };
  }
  return null;
}
