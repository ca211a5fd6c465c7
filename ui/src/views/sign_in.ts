// An agent's sign-in state, in the same words and colour in every view.
import { readiness, READINESS_TITLE, type ChatAgent } from '../chat/agents';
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

// An agent's state in one word, the same in every view that lists it. An
// agent npx runs is not on this computer, so it has no sign-in to tell.
export function agentStateLook(agent: Pick<ChatAgent, 'name' | 'installed' | 'unsupported' | 'auth'>): readonly [string, Tone] {
  const stands = readiness(agent);
  return stands === 'installed' ? signInLook(agent.auth) : [READINESS_TITLE[stands], 'neutral'];
}
