// The link's way to the engine in the window: the page's engine client,
// which goes through the desktop's engine_request and engine_mcp commands.
import { engineMcp, engineRequest, type EngineMethod } from '../engine/client';
import type { EngineLink, EngineMcpReply, EngineReply } from './engine';

export function engineLink(): EngineLink {
  return {
    request: (method, path, body): Promise<EngineReply> => engineRequest(method as EngineMethod, path, body ?? null),
    async mcp(bearer, body, sessionId, protocolVersion): Promise<EngineMcpReply> {
      const reply = await engineMcp('POST', '/v0/mcp', { bearer, body, sessionId, protocolVersion });
      return { status: reply.status, body: reply.body ?? '', content_type: reply.contentType, session_id: reply.sessionId };
    },
  };
}
