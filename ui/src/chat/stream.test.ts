import { describe, expect, it } from 'vitest';
import { chatFile, readChat } from './chats';
import type { ChatEvent } from './events';
import { readChatEvent } from './events';
import { cliQuestion, StreamReducer, type ChatItem, type Question } from './stream';
import { chatOf } from './testing';

const line = (value: unknown): ChatEvent => ({ kind: 'line', line: typeof value === 'string' ? value : JSON.stringify(value) });
const stderr = (text: string): ChatEvent => ({ kind: 'stderr', line: text });
const exit = (code: number | null, cancelled = false, limit: Record<string, unknown> | null = null): ChatEvent => ({
  kind: 'exit',
  code,
  cancelled,
  limit,
});
const started: ChatEvent = { kind: 'started', pid: 42, model: null };

interface Case {
  name: string;
  agent: string;
  events: ChatEvent[];
  items: ChatItem[];
  sessionId?: string | null;
  questions?: Question[];
}

const CASES: Case[] = [
  {
    name: 'Claude Code: session from init, text and tool blocks, the result not repeated',
    agent: 'claude',
    events: [
      started,
      line({ type: 'system', subtype: 'init', session_id: 's-1' }),
      line({ type: 'assistant', message: { content: [{ type: 'text', text: 'Looking.' }, { type: 'tool_use', id: 't1', name: 'Bash', input: { command: 'ls  -la' } }] } }),
      line({ type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: 't1', content: 'a b' }] } }),
      line({ type: 'assistant', message: { content: [{ type: 'text', text: 'Done.' }] } }),
      line({ type: 'result', subtype: 'success', result: 'Done.', session_id: 's-2' }),
      exit(0),
    ],
    items: [
      { kind: 'text', text: 'Looking.' },
      { kind: 'tool', label: 'Bash', detail: 'ls -la', state: 'done', ms: 100 },
      { kind: 'text', text: 'Done.' },
    ],
    sessionId: 's-2',
  },
  {
    name: 'Claude Code: a tool that failed, and one the stop ended, each with its time',
    agent: 'claude',
    events: [
      line({ type: 'assistant', message: { content: [{ type: 'tool_use', id: 'a', name: 'Read', input: { path: 'x' } }] } }),
      line({ type: 'assistant', message: { content: [{ type: 'tool_use', id: 'b', name: 'Bash', input: { command: 'make' } }] } }),
      line({ type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: 'a', is_error: true, content: 'no such file' }] } }),
      exit(null, true),
    ],
    items: [
      { kind: 'tool', label: 'Read', detail: 'x', state: 'failed', ms: 200 },
      { kind: 'tool', label: 'Bash', detail: 'make', state: 'stopped', ms: 200 },
      { kind: 'note', text: 'Stopped' },
    ],
  },
  {
    name: 'Claude Code: an error result is the failure, not followed by the exit code',
    agent: 'claude',
    events: [line({ type: 'result', subtype: 'error_max_turns', is_error: true, session_id: 's' }), exit(1)],
    items: [{ kind: 'error', text: 'Claude Code ended with error_max_turns' }],
    sessionId: 's',
  },
  {
    name: 'Codex: thread id, a command updated in place, the message, a failed turn',
    agent: 'codex',
    events: [
      line({ thread_id: 'th-1', type: 'thread.started' }),
      line({ item: { command: 'npm test', id: 'i1', type: 'command_execution' }, type: 'item.started' }),
      line({ item: { type: 'agent_message', id: 'i2', text: '' }, type: 'item.started' }),
      line({ item: { command: 'npm test', exit_code: 2, id: 'i1', type: 'command_execution' }, type: 'item.completed' }),
      line({ item: { changes: [{ path: 'a.ts' }, { kind: 'add' }, { path: 'b.ts' }], id: 'i3', type: 'file_change' }, type: 'item.completed' }),
      line({ item: { id: 'i2', text: 'Tests fail.', type: 'agent_message' }, type: 'item.completed' }),
      line({ error: { message: 'Codex disconnected before the turn completed' }, type: 'turn.failed' }),
      exit(1),
    ],
    items: [
      { kind: 'tool', label: 'Shell', detail: 'npm test (exit 2)', state: 'failed', ms: 200 },
      { kind: 'tool', label: 'Edit', detail: 'a.ts, b.ts', state: 'done' },
      { kind: 'text', text: 'Tests fail.' },
      { kind: 'error', text: 'Codex disconnected before the turn completed' },
    ],
    sessionId: 'th-1',
  },
  {
    name: 'Codex: questions wait until answered elsewhere or expired, and none outlive the run',
    agent: 'codex',
    events: [
      line({ id: 'r:7:0', options: ['Yes', 'No'], prompt: 'Proceed?', type: 'question' }),
      line({ id: 'r:7:1', options: [], prompt: 'Which branch?', type: 'question' }),
      line({ id: 'r:7:0', type: 'question.expired' }),
    ],
    items: [],
    questions: [{ id: 'r:7:1', prompt: 'Which branch?', options: [], answerable: true }],
  },
  {
    name: 'ACP: session, streamed pieces joined into one message, a tool call and its update, a note',
    agent: 'acp:kimi',
    events: [
      line({ acp: 'session', sessionId: 'acp-s' }),
      line({ acp: 'note', text: "This agent can't reopen its previous session, so Corvandel sent it a recap of this chat." }),
      line({ acp: 'update', update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'Hel' } } }),
      line({ acp: 'update', update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'lo' } } }),
      line({ acp: 'update', update: { sessionUpdate: 'tool_call', toolCallId: 'c1', title: 'Read a.ts', kind: 'read', status: 'pending' } }),
      line({ acp: 'update', update: { sessionUpdate: 'tool_call_update', toolCallId: 'c1', status: 'failed' } }),
      line({ acp: 'update', update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'Again' } } }),
      line({ acp: 'done' }),
      exit(0),
    ],
    items: [
      { kind: 'note', text: "This agent can't reopen its previous session, so Corvandel sent it a recap of this chat." },
      { kind: 'text', text: 'Hello' },
      { kind: 'tool', label: 'Read a.ts', detail: '', state: 'failed', ms: 100 },
      { kind: 'text', text: 'Again' },
    ],
    sessionId: 'acp-s',
  },
  {
    name: 'ACP: the driver error line is the failure',
    agent: 'acp:gemini',
    events: [line({ acp: 'error', message: 'The agent exited before finishing the turn' }), exit(1)],
    items: [{ kind: 'error', text: 'The agent exited before finishing the turn' }],
  },
  {
    name: 'OpenCode: session id, text part, tool part',
    agent: 'opencode',
    events: [
      line({ type: 'step_start', sessionID: 'ses_1', part: { type: 'step-start' } }),
      line({ type: 'tool_use', sessionID: 'ses_1', part: { tool: 'bash', callID: 'k', state: { status: 'completed', input: { command: 'make' }, title: 'make' } } }),
      line({ type: 'text', sessionID: 'ses_1', part: { type: 'text', text: 'Built.' } }),
      exit(0),
    ],
    items: [
      { kind: 'tool', label: 'bash', detail: 'make', state: 'done' },
      { kind: 'text', text: 'Built.' },
    ],
    sessionId: 'ses_1',
  },
  {
    name: 'plain text lines form one message; blank lines are dropped',
    agent: 'agy',
    events: [line('first'), line('   '), line('second'), exit(0)],
    items: [{ kind: 'text', text: 'first\nsecond' }],
  },
  {
    name: 'a cut line is a note between the words, and the run ends as it would',
    agent: 'claude',
    events: [
      line({ type: 'assistant', message: { content: [{ type: 'text', text: 'Before' }] } }),
      { kind: 'notice', text: "A line of the agent's output over 2 MiB was cut" },
      line({ type: 'result', subtype: 'success', result: 'After' }),
      exit(1),
    ],
    items: [
      { kind: 'text', text: 'Before' },
      { kind: 'note', text: "A line of the agent's output over 2 MiB was cut" },
      { kind: 'error', text: 'The agent exited with code 1' },
    ],
  },
  {
    name: 'a JSON answer of an agent without its own reader shows its words',
    agent: 'copilot',
    events: [line({ response: 'All set.', session_id: 'cp' }), exit(0)],
    items: [{ kind: 'text', text: 'All set.' }],
    sessionId: 'cp',
  },
  {
    name: "a command-line agent's question shows without an answer box",
    agent: 'opencode',
    events: [line({ type: 'cli_question', id: 'q1', prompt: 'Continue?' })],
    items: [],
    questions: [{ id: 'q1', prompt: 'Continue?', options: [], answerable: false }],
  },
  {
    name: 'a failing exit says its code and the last lines of standard error',
    agent: 'kilo',
    events: [stderr('a'), stderr('b'), stderr('c'), stderr('d'), stderr('e'), stderr('f'), exit(3)],
    items: [{ kind: 'error', text: 'The agent exited with code 3\nb\nc\nd\ne\nf' }],
  },
  {
    name: 'an agent ended by a signal',
    agent: 'opencode',
    events: [exit(null)],
    items: [{ kind: 'error', text: 'The agent was stopped before it finished' }],
  },
  {
    name: 'a cancelled run is a note, whatever its code',
    agent: 'claude',
    events: [line({ type: 'assistant', message: { content: [{ type: 'text', text: 'Work' }] } }), exit(null, true)],
    items: [
      { kind: 'text', text: 'Work' },
      { kind: 'note', text: 'Stopped' },
    ],
  },
  {
    name: 'a limit ends the run with its matched text',
    agent: 'claude',
    events: [exit(1, false, { agent: 'claude', matched: '5-hour limit reached', confidence: 'high' })],
    items: [{ kind: 'error', text: 'The agent hit a usage limit: 5-hour limit reached' }],
  },
  {
    name: 'a stream text after a tool starts a new message',
    agent: 'acp:qwen',
    events: [
      line({ acp: 'update', update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'A' } } }),
      line({ acp: 'update', update: { sessionUpdate: 'tool_call', toolCallId: 'x', kind: 'edit' } }),
      line({ acp: 'update', update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'B' } } }),
    ],
    items: [
      { kind: 'text', text: 'A' },
      { kind: 'tool', label: 'edit', detail: '', state: 'running' },
      { kind: 'text', text: 'B' },
    ],
  },
];

describe('stream to chat items', () => {
  it.each(CASES)('$name', ({ agent, events, items, sessionId, questions }) => {
    // Each event comes 100 ms after the one before.
    let now = 0;
    const reducer = new StreamReducer(agent, [], null, () => now);
    for (const event of events) {
      now += 100;
      reducer.apply(event);
    }
    expect(reducer.items).toEqual(items);
    expect(reducer.sessionId).toBe(sessionId ?? null);
    expect(reducer.questions).toEqual(questions ?? []);
  });

  it('continues the chat it is given and keeps its session until a new one shows', () => {
    const before: ChatItem[] = [{ kind: 'user', text: 'hi' }];
    const reducer = new StreamReducer('claude', before, 'old');
    reducer.apply(line({ type: 'assistant', message: { content: [{ type: 'text', text: 'hello' }] } }));
    expect(reducer.items).toEqual([
      { kind: 'user', text: 'hi' },
      { kind: 'text', text: 'hello' },
    ]);
    expect(reducer.sessionId).toBe('old');
  });

  it("keeps a tool call's state and time and a handoff's source in the chat file, and drops values it does not know", () => {
    const items: ChatItem[] = [
      { kind: 'user', text: '# CORVANDEL handoff', handoffFrom: 'opencode' },
      { kind: 'tool', label: 'Bash', detail: 'make', state: 'failed', ms: 1200 },
      { kind: 'tool', label: 'Read', detail: 'a.ts' },
    ];
    expect(readChat(JSON.parse(JSON.stringify(chatFile(chatOf({ items })))))?.items).toEqual(items);
    const odd = {
      ...chatOf(),
      items: [
        { kind: 'tool', label: 'Bash', detail: '', state: 'exploded', ms: -4 },
        { kind: 'user', text: 'hi', handoffFrom: 7 },
      ],
    };
    expect(readChat(odd)?.items).toEqual([
      { kind: 'tool', label: 'Bash', detail: '' },
      { kind: 'user', text: 'hi' },
    ]);
  });

  it('keeps the end of both streams for the quality gate', () => {
    const reducer = new StreamReducer('opencode');
    for (let index = 0; index < 2000; index++) reducer.apply(line(`line ${index}`));
    reducer.apply(stderr('last words'));
    reducer.apply(exit(0));
    expect(reducer.logTail.length).toBeLessThanOrEqual(4000);
    expect(reducer.logTail.endsWith('line 1999\nlast words\n')).toBe(true);
  });
});

describe('command-line questions', () => {
  it.each([
    [{ method: 'item/tool/requestUserInput', id: 'req', params: { questions: [{ id: 'q', question: 'Go?' }, { id: 'q2', question: 'No' }] } }, { id: 'req', prompt: 'Go?' }],
    [{ method: 'requestUserInput', id: 9, params: { questions: [{ id: 'q', prompt: 'Go?' }] } }, { id: 'q', prompt: 'Go?' }],
    [{ method: 'requestUserInput', params: { questions: [] } }, null],
    [{ type: 'question', id: 'a', prompt: '', question: 'fallback?' }, null],
    [{ type: 'cli_question', id: 'a', question: 'Q?' }, { id: 'a', prompt: 'Q?' }],
    [{ id: 'top', item: { type: 'user_input', prompt: 'P?' } }, { id: 'top', prompt: 'P?' }],
    [{ item: { type: 'request_user_input', id: '', question: 'P?' } }, null],
    [{ type: 'message', id: 'a', prompt: 'P?' }, null],
  ])('%j', (value, expected) => {
    expect(cliQuestion(value as Record<string, unknown>)).toEqual(expected);
  });
});

describe('chat events from the channel', () => {
  it.each([
    [{ kind: 'started', pid: 7, model: 'm' }, { kind: 'started', pid: 7, model: 'm' }],
    [{ kind: 'line', line: 'x' }, { kind: 'line', line: 'x' }],
    [{ kind: 'stderr', line: 5 }, null],
    [{ kind: 'notice', text: 'cut' }, { kind: 'notice', text: 'cut' }],
    [{ kind: 'notice', line: 'cut' }, null],
    [{ kind: 'exit', code: null, cancelled: true, limit: null }, { kind: 'exit', code: null, cancelled: true, limit: null }],
    [{ kind: 'other' }, null],
    ['exit', null],
  ])('%j', (message, expected) => {
    expect(readChatEvent(message)).toEqual(expected);
  });
});
