import { describe, expect, it } from 'vitest';
import type { StartChat } from '../control/responder';
import { ChatHandoff, readPrepared, readRendered, redactionText, transcriptOf } from './handoff';
import type { ChatSession } from './session';
import { chatOf, program } from './testing';

const PREPARED = { prompt: 'You are taking over…', redactions: {}, fidelity: 'full', handoffPath: '/p/.corvandel/handoff.md', ledgerId: 'L1' };

describe('the handoff request', () => {
  it('carries the words of the chat as messages and counts its tool calls', () => {
    const chat = chatOf({
      agent: 'claude',
      sessionId: 'native-1',
      projectPath: '/p',
      items: [
        { kind: 'user', text: 'Fix the build' },
        { kind: 'tool', label: 'Shell', detail: 'make' },
        { kind: 'note', text: 'Stopped' },
        { kind: 'text', text: 'Fixed.' },
        { kind: 'error', text: 'exit 1' },
        { kind: 'tool', label: 'Edit', detail: 'a.c' },
      ],
    });
    expect(transcriptOf(chat, 'Run the tests next')).toEqual({
      sourceAgent: 'claude',
      sessionId: 'native-1',
      project: '/p',
      messages: [
        { role: 'user', text: 'Fix the build' },
        { role: 'assistant', text: 'Fixed.' },
      ],
      toolCalls: 2,
      note: 'Run the tests next',
    });
  });

  it('leaves out a session, a project and a note the chat does not have', () => {
    expect(transcriptOf(chatOf({ sessionId: '', projectPath: '' }), ' \n ')).toEqual({
      sourceAgent: 'opencode',
      sessionId: null,
      project: null,
      messages: [],
      toolCalls: 0,
      note: null,
    });
  });
});

describe('the handoff answers', () => {
  it.each([
    ['a preview', readRendered, { text: '# Handoff', redactions: { token: 2 }, fidelity: 'partial', limitations: ['3 tool call(s) ran'] }, true],
    ['a preview with a count that is no number', readRendered, { text: '', redactions: { token: '2' }, fidelity: 'full', limitations: [] }, false],
    ['a preview without limitations', readRendered, { text: '', redactions: {}, fidelity: 'full' }, false],
    ['a prepared handoff', readPrepared, PREPARED, true],
    ['a prepared handoff without a project', readPrepared, { ...PREPARED, handoffPath: null, ledgerId: null }, true],
    ['a prepared handoff whose ledger id is no text', readPrepared, { ...PREPARED, ledgerId: 7 }, false],
  ] as const)('%s is read only when whole', (_name, read, answer, readable) => {
    expect(read(answer)).toEqual(readable ? answer : null);
  });

  it.each([
    [{}, 'Nothing was redacted.'],
    [{ api_key: 1, password: 2 }, 'Redacted: api_key 1, password 2.'],
  ])('counts %j read as %s', (counts, text) => {
    expect(redactionText(counts)).toBe(text);
  });
});

describe('a handoff', () => {
  const started = { chat: { id: 'c2' } } as ChatSession;
  const names: Record<string, string> = { claude: 'Claude Code', codex: 'Codex' };
  const nameOf = (agent: string) => names[agent] ?? agent;

  it.each([
    ['records a start', PREPARED, null, [{ project: '/p', ledgerId: 'L1', launched: true, error: null }], null],
    ['records a start that failed', PREPARED, 'The turn did not start.', [{ project: '/p', ledgerId: 'L1', launched: false, error: 'The turn did not start.' }], 'The turn did not start.'],
    ['records nothing without a ledger entry', { ...PREPARED, handoffPath: null, ledgerId: null }, null, [], null],
  ] as const)('%s', async (_name, prepared, refusal, outcomes, error) => {
    const { call, calls } = program({ chat_handoff_prepare: () => prepared });
    const handoff = new ChatHandoff(call, nameOf);
    handoff.target = 'codex';
    const launched: StartChat[] = [];
    const result = await handoff.handOff(chatOf({ agent: 'claude', items: [{ kind: 'user', text: 'Go' }] }), '', (start) => {
      launched.push(start);
      if (refusal !== null) throw new Error(refusal);
      return started;
    });
    expect(launched).toEqual([
      { project: '/p', agent: 'codex', prompt: PREPARED.prompt, shown: 'Continued from Claude Code via handoff', handoffFrom: { chatId: 'c1', agent: 'claude' } },
    ]);
    expect(calls.filter(([cmd]) => cmd === 'chat_handoff_outcome').map(([, args]) => args)).toEqual(outcomes);
    expect(result).toBe(refusal === null ? started : null);
    expect(handoff.error).toBe(error);
    expect(handoff.preparing).toBe(false);
  });

  it('shows a failure to record the outcome once the agent started', async () => {
    const { call } = program({
      chat_handoff_prepare: () => PREPARED,
      chat_handoff_outcome: () => {
        throw new Error('no ledger entry with id L1');
      },
    });
    const handoff = new ChatHandoff(call, nameOf);
    handoff.target = 'codex';
    expect(await handoff.handOff(chatOf({ items: [{ kind: 'user', text: 'Go' }] }), '', () => started)).toBe(started);
    expect(handoff.error).toBe('no ledger entry with id L1');
  });
});
