// The page's connection to the local engine: requests through
// `engine_request`, remote agents' MCP calls through `engine_mcp`, and
// `engine_start`. The desktop checks paths again; the page refuses what it
// would refuse without sending anything.
import { UNREADABLE_ANSWER, call as contractCall, type Call } from '../contract/call';

export { UNREADABLE_ANSWER };

export type EngineMethod = 'GET' | 'PUT' | 'POST' | 'DELETE';

export interface EngineReply {
  status: number;
  // The answer's JSON, null when it had none.
  body: unknown;
}

export interface McpRequest {
  // The token of the call's "Bearer" authorisation.
  bearer: string;
  body: string;
  sessionId?: string | null;
  protocolVersion?: string | null;
}

export interface McpReply {
  status: number;
  // Null for the statuses that carry no body (204, 205, 304).
  body: string | null;
  contentType: string | null;
  sessionId: string | null;
}

export const OUTSIDE_WORKSPACE = 'The workspace only connects to this computer.';
export const MCP_ONLY = 'Only remote agent calls go this way.';

const MCP_PATH = '/v0/mcp';
const PATH_MAX = 2048;
const NO_BODY_STATUSES = new Set([204, 205, 304]);

// A path under "/v0/" of URL-safe ASCII only, no ".." step, at most 2048 bytes.
export function validEnginePath(path: string): boolean {
  return (
    path.length <= PATH_MAX &&
    path.startsWith('/v0/') &&
    /^[A-Za-z0-9/_.~%?=&-]*$/.test(path) &&
    !path.split(/[/?&]/).includes('..')
  );
}

function fieldsOf(answer: unknown): Record<string, unknown> | null {
  if (typeof answer !== 'object' || answer === null || Array.isArray(answer)) return null;
  return answer as Record<string, unknown>;
}

function statusOf(fields: Record<string, unknown> | null): number {
  const status = fields?.status;
  if (typeof status !== 'number' || !Number.isFinite(status)) throw new Error(UNREADABLE_ANSWER);
  return status;
}

function optionalText(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

export interface EngineClient {
  engineRequest(method: EngineMethod, path: string, body?: unknown): Promise<EngineReply>;
  engineMcp(method: string, path: string, request: McpRequest): Promise<McpReply>;
  engineStart(): Promise<void>;
}

export function engineClient(call: Call): EngineClient {
  return {
    async engineRequest(method, path, body = null) {
      if (!validEnginePath(path)) throw new Error(OUTSIDE_WORKSPACE);
      const fields = fieldsOf(await call('engine_request', { method, path, body }));
      return { status: statusOf(fields), body: fields?.body ?? null };
    },

    async engineMcp(method, path, request) {
      if (method !== 'POST' || path !== MCP_PATH) throw new Error(MCP_ONLY);
      const fields = fieldsOf(
        await call('engine_mcp', {
          bearer: request.bearer,
          body: request.body,
          sessionId: request.sessionId ?? null,
          protocolVersion: request.protocolVersion ?? null,
        }),
      );
      const status = statusOf(fields);
      return {
        status,
        body: NO_BODY_STATUSES.has(status) ? null : optionalText(fields?.body) ?? '',
        contentType: optionalText(fields?.content_type),
        sessionId: optionalText(fields?.session_id),
      };
    },

    async engineStart() {
      await call('engine_start');
    },
  };
}

const client = engineClient(contractCall);

// The window's own client; tests build theirs with engineClient().
export const engineRequest: EngineClient['engineRequest'] = (method, path, body) => client.engineRequest(method, path, body);
export const engineMcp: EngineClient['engineMcp'] = (method, path, request) => client.engineMcp(method, path, request);
export const engineStart: EngineClient['engineStart'] = () => client.engineStart();
