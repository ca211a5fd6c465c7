// The agent picker's rows: which chat agents this computer has, and what
// the user should know before choosing one.
import type { Call } from '../contract/call';
import { fieldsOf, listOf } from '../views/observable';
import type { ClaudeProfile } from './events';

export interface ChatAgent {
  name: string;
  label: string;
  installed: boolean;
  unsupported: string | null;
  acp: boolean;
  install: string | null;
  version: string | null;
  auth: 'ok' | 'missing' | 'unknown';
}

// The agents the program starts through npx, with the package version it
// pins: their first run downloads that package.
export const NPX_PACKAGES: Readonly<Record<string, string>> = {
  'acp:gemini': '@google/gemini-cli@0.52.0',
  'acp:qwen': '@qwen-code/qwen-code@0.20.1',
  'acp:cline': 'cline@3.0.46',
  'acp:auggie': '@augmentcode/auggie@0.33.0',
  'acp:droid': 'droid@0.179.0',
  'acp:qoder': '@qoder-ai/qodercli@1.1.4',
};

// Modes a turn may carry; the empty one is the agent's default.
export const MODES: ReadonlyArray<{ value: string; label: string }> = [
  { value: '', label: 'Edit' },
  { value: 'ask', label: 'Ask me' },
  { value: 'plan', label: 'Plan' },
  { value: 'full', label: 'Full access' },
];

function textOrNull(value: unknown): string | null | undefined {
  if (value === null) return null;
  return typeof value === 'string' ? value : undefined;
}

export function readChatAgent(value: unknown): ChatAgent | null {
  const fields = fieldsOf(value);
  if (fields === null || typeof fields.name !== 'string' || typeof fields.label !== 'string') return null;
  const unsupported = textOrNull(fields.unsupported);
  const install = textOrNull(fields.install);
  const version = textOrNull(fields.version);
  const auth = fields.auth;
  if (unsupported === undefined || install === undefined || version === undefined) return null;
  if (typeof fields.installed !== 'boolean' || typeof fields.acp !== 'boolean') return null;
  if (auth !== 'ok' && auth !== 'missing' && auth !== 'unknown') return null;
  return { name: fields.name, label: fields.label, installed: fields.installed, unsupported, acp: fields.acp, install, version, auth };
}

export async function loadAgents(call: Call, profile: ClaudeProfile | null): Promise<ChatAgent[]> {
  return listOf(await call('chat_agents', { profile }), readChatAgent);
}

// The agent's name as the window shows it; its id while the list does not
// know it.
export function agentName(agents: readonly ChatAgent[], id: string): string {
  return agents.find((agent) => agent.name === id)?.label ?? id;
}

// The row's line in the picker.
export function agentLabel(agent: ChatAgent): string {
  if (agent.unsupported !== null) return `${agent.label} (cannot chat)`;
  if (!agent.installed) return `${agent.label} (not installed)`;
  return agent.version ? `${agent.label} ${agent.version}` : agent.label;
}

// What to know before a turn with this agent, one sentence each.
export function agentHints(agent: ChatAgent): string[] {
  if (agent.unsupported !== null) return [agent.unsupported];
  const hints: string[] = [];
  if (!agent.installed) hints.push(agent.install ?? `${agent.label} is not installed on this computer.`);
  const pinned = NPX_PACKAGES[agent.name];
  if (pinned !== undefined && agent.installed) hints.push(`The first run fetches ${pinned} through npx, which can take a while.`);
  if (agent.installed && agent.auth === 'missing') hints.push(`${agent.label} is not signed in.`);
  return hints;
}
