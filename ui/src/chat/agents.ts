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

// Where an agent stands: on this computer, run through npx (which fetches
// it on its first run, so it is not installed here), not installed, or
// unable to chat. The window lists them in this order.
export type Readiness = 'installed' | 'npx' | 'missing' | 'unsupported';

const READINESS_ORDER: readonly Readiness[] = ['installed', 'npx', 'missing', 'unsupported'];

export const READINESS_TITLE: Readonly<Record<Readiness, string>> = {
  installed: 'Installed',
  npx: 'Runs through npx',
  missing: 'Not installed',
  unsupported: 'Cannot chat',
};

export function readiness(agent: Pick<ChatAgent, 'name' | 'installed' | 'unsupported'>): Readiness {
  if (agent.unsupported !== null) return 'unsupported';
  if (!agent.installed) return 'missing';
  return NPX_PACKAGES[agent.name] === undefined ? 'installed' : 'npx';
}

// The agents in the order of their readiness, the list's order kept within each.
export function byReadiness(agents: readonly ChatAgent[]): ChatAgent[] {
  const rank = (agent: ChatAgent) => READINESS_ORDER.indexOf(readiness(agent));
  return agents.map((agent, index) => ({ agent, index })).sort((a, b) => rank(a.agent) - rank(b.agent) || a.index - b.index).map(({ agent }) => agent);
}

// The package npx fetches for a first chat with the agent; null for the others.
export function npxPackage(agent: ChatAgent): string | null {
  return readiness(agent) === 'npx' ? NPX_PACKAGES[agent.name] : null;
}

// What a first chat with an agent npx fetches costs; null for the others.
export function firstUseText(agent: ChatAgent): string | null {
  const pinned = npxPackage(agent);
  return pinned === null ? null : `Downloads ${pinned} on first use`;
}

// Whether a chat can start with the agent: it is on this computer (or npx
// fetches it on its first run) and it can chat.
export function canChat(agent: ChatAgent): boolean {
  return agent.installed && agent.unsupported === null;
}

// Why a chat cannot start with the agent: why it cannot chat, or how to
// install it; null for one that can chat.
export function cannotChatText(agent: ChatAgent): string | null {
  if (agent.unsupported !== null) return agent.unsupported;
  if (!agent.installed) return agent.install ?? `${agent.label} is not installed on this computer.`;
  return null;
}

// The agents a chat can start with: those installed first, then those npx
// fetches on their first run.
export function chatAgents(agents: readonly ChatAgent[]): ChatAgent[] {
  return byReadiness(agents).filter(canChat);
}

// What a view that names agents holds: the window's agent store, or a
// fixed list.
export interface KnownAgents {
  readonly agents: readonly ChatAgent[];
}

// The name every view shows for an agent id: its label in the list (an
// agent that chats through ACP, such as goose, is listed under "acp:" and
// its id), or the id itself for one the list does not have (yet), such as
// an id from an old record or a remote agent's.
export function agentName(agents: readonly ChatAgent[], name: string): string {
  return (agents.find((agent) => agent.name === name) ?? agents.find((agent) => agent.name === `acp:${name}`))?.label ?? name;
}

// The row's line in the picker, which groups the rows by readiness.
export function agentLabel(agent: ChatAgent): string {
  return agent.version ? `${agent.label} ${agent.version}` : agent.label;
}

// The picker's choices, grouped by readiness, installed ones first. Every
// agent is listed, but one that cannot chat cannot be chosen: its group
// says why, and its line the reason or the install hint it has.
export function agentChoices(agents: readonly ChatAgent[]): Array<[value: string, label: string, group: string, disabled: boolean]> {
  return byReadiness(agents).map((agent) => {
    if (canChat(agent)) return [agent.name, agentLabel(agent), READINESS_TITLE[readiness(agent)], false];
    const why = agent.unsupported ?? agent.install;
    return [agent.name, why === null ? agent.label : `${agent.label} — ${why}`, READINESS_TITLE[readiness(agent)], true];
  });
}

// What to know before a turn with this agent, one sentence each.
export function agentHints(agent: ChatAgent): string[] {
  if (agent.unsupported !== null) return [agent.unsupported];
  const hints: string[] = [];
  const why = cannotChatText(agent);
  if (why !== null) hints.push(why);
  const pinned = NPX_PACKAGES[agent.name];
  if (pinned !== undefined && agent.installed) hints.push(`The first run fetches ${pinned} through npx, which can take a while.`);
  if (agent.installed && agent.auth === 'missing') hints.push(`${agent.label} is not signed in.`);
  return hints;
}
