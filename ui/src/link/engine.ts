// The link's way to the local engine: the desktop's engine requests and its
// relay of remote agents' MCP calls. Injected, so tests give a fake.

export interface EngineReply {
  status: number;
  body?: unknown;
}

export interface EngineMcpReply {
  status: number;
  body: string;
  content_type?: string | null;
  session_id?: string | null;
}

export interface EngineLink {
  // Rejects when the engine cannot be reached.
  request(method: string, path: string, body: unknown): Promise<EngineReply>;
  mcp(bearer: string, body: string, sessionId?: string, protocolVersion?: string): Promise<EngineMcpReply>;
}

export interface ErrorBody {
  error: { code: string; message: string; retry_safe: boolean };
}

export function errorBody(code: string, message: string, retrySafe: boolean): ErrorBody {
  return { error: { code, message, retry_safe: retrySafe } };
}
