// Chat agents as "chat_agents" describes them, for the tests of views that
// name agents.
import type { ChatAgent, KnownAgents } from '../chat/agents';

export function chatAgent(name: string, label: string, change: Partial<ChatAgent> = {}): ChatAgent {
  return { name, label, installed: true, unsupported: null, acp: false, install: null, version: null, auth: 'ok', ...change };
}

// Two agents the window knows by name; any other id is one it does not.
export const KNOWN_AGENTS: KnownAgents = { agents: [chatAgent('claude', 'Claude Code'), chatAgent('opencode', 'OpenCode')] };
