// The link's way to the engine in the window: the desktop's engine_request
// and engine_mcp commands.
import type { Invoke } from '../bridge';
import type { EngineLink, EngineMcpReply, EngineReply } from './engine';

function isReply(value: unknown): value is { status: number } {
  return typeof value === 'object' && value !== null && typeof (value as { status: unknown }).status === 'number';
}

export function engineLink(invoke: Invoke): EngineLink {
  return {
    async request(method, path, body): Promise<EngineReply> {
      const reply = await invoke('engine_request', { method, path, body: body ?? null });
      if (!isReply(reply)) throw new Error('The app sent something this screen cannot read.');
      return reply as EngineReply;
    },
    async mcp(bearer, body, sessionId, protocolVersion): Promise<EngineMcpReply> {
      const reply = await invoke('engine_mcp', { bearer, body, sessionId: sessionId ?? null, protocolVersion: protocolVersion ?? null });
      if (!isReply(reply)) throw new Error('The app sent something this screen cannot read.');
      return reply as EngineMcpReply;
    },
  };
}
