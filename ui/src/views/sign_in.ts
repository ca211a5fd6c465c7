// An agent's sign-in state, in the same words and colour in every view.
import type { ChatAgent } from '../chat/agents';
import type { Tone } from '../kit';

// Signed in, not signed in, or the agent's own check could not tell.
export type SignIn = 'ok' | 'missing' | 'unknown';

const LOOK: Readonly<Record<SignIn, readonly [string, Tone]>> = {
  ok: ['Signed in', 'success'],
  missing: ['Not signed in', 'warning'],
  unknown: ['Sign-in unknown', 'neutral'],
};

export function signInLook(state: SignIn): readonly [string, Tone] {
  return LOOK[state];
}

// An agent's state in one word, the same in every view that lists it.
export function agentStateLook(agent: Pick<ChatAgent, 'installed' | 'unsupported' | 'auth'>): readonly [string, Tone] {
  if (agent.unsupported !== null) return ['Cannot chat', 'neutral'];
  return agent.installed ? signInLook(agent.auth) : ['Not installed', 'neutral'];
}
