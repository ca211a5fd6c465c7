import { describe, expect, it } from 'vitest';
import { agentHints, readChatAgent, type ChatAgent } from './agents';
import { COST_CAP_PAUSED, COST_GUARD_DEGRADED, readCostNotice } from './cost';

const payload = { runId: 'r', sessionId: 's', cwd: '/p', message: 'Session spend reached its cap.' };

describe('cost notices', () => {
  it.each([
    [COST_CAP_PAUSED, { ...payload, sessionCostUsd: 5.5, dayCostUsd: 7 }, { kind: 'paused', sessionCostUsd: 5.5, dayCostUsd: 7 }],
    [COST_CAP_PAUSED, { ...payload, sessionCostUsd: null }, { kind: 'paused', sessionCostUsd: 0, dayCostUsd: 0 }],
    [COST_CAP_PAUSED, { ...payload, cwd: undefined }, null],
    [COST_GUARD_DEGRADED, { ...payload, message: 3 }, null],
    [COST_GUARD_DEGRADED, payload, { kind: 'degraded', runId: 'r', sessionId: 's', cwd: '/p' }],
    ['other-event', payload, null],
  ])('%s %j', (event, body, expected) => {
    const notice = readCostNotice(event, body);
    if (expected === null) expect(notice).toBeNull();
    else expect(notice).toMatchObject(expected);
  });

  it('says the agent is paused, not killed', () => {
    expect(readCostNotice(COST_CAP_PAUSED, payload)?.text).toBe('Session spend reached its cap. The agent is paused, not killed.');
  });
});

const row = (fields: Partial<ChatAgent>): ChatAgent => ({
  name: 'acp:gemini',
  label: 'Gemini CLI',
  installed: true,
  unsupported: null,
  acp: true,
  install: 'Needs Node. Sign in once with `npx @google/gemini-cli@0.52.0`.',
  version: null,
  auth: 'unknown',
  ...fields,
});

describe('agent picker rows', () => {
  it.each([
    ['an npx agent names the package its first run fetches', row({}), ['The first run fetches @google/gemini-cli@0.52.0 through npx, which can take a while.']],
    ['an agent that is not installed says how to get it', row({ name: 'acp:kimi', label: 'Kimi Code', installed: false, install: 'Install the Kimi CLI.' }), ['Install the Kimi CLI.']],
    ['an unsupported agent says only why', row({ name: 'freebuff', unsupported: 'Freebuff has no non-interactive mode yet, so it cannot run chats.' }), ['Freebuff has no non-interactive mode yet, so it cannot run chats.']],
    ['a signed-out agent says so', row({ name: 'codex', label: 'Codex', acp: false, install: null, auth: 'missing' }), ['Codex is not signed in.']],
  ])('%s', (_name, agent, hints) => {
    expect(agentHints(agent)).toEqual(hints);
  });

  it('reads rows with every key, nulls included, and refuses others', () => {
    const value = { name: 'codex', label: 'Codex', installed: true, unsupported: null, acp: false, install: null, version: '0.1', auth: 'ok' };
    expect(readChatAgent(value)).toEqual(value);
    expect(readChatAgent({ ...value, auth: 'maybe' })).toBeNull();
    expect(readChatAgent({ ...value, version: undefined })).toBeNull();
  });
});
