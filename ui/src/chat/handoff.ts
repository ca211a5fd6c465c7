// Handing a chat's work to another agent: the request built from the chat,
// the preview of the handoff document (nothing is written), and the handoff
// itself, which prepares the document for the chosen agent, starts that
// agent in a new chat with the prepared prompt and records in the project's
// ledger whether it started.
import { errorText } from '../bridge';
import type { Call } from '../contract/call';
import type { StartChat } from '../control/responder';
import { fieldsOf, Observable, readOrFail } from '../views/observable';
import { canChat, type ChatAgent } from './agents';
import type { Chat } from './chats';
import { NATIVE_AGENTS } from './native';
import type { ChatSession } from './session';

export interface TranscriptMessage {
  role: 'user' | 'assistant';
  text: string;
}

export interface TranscriptHandoff {
  sourceAgent: string;
  sessionId: string | null;
  project: string | null;
  messages: TranscriptMessage[];
  toolCalls: number;
  note: string | null;
}

export type RedactionCounts = Record<string, number>;

export interface RenderedHandoff {
  text: string;
  redactions: RedactionCounts;
  fidelity: string;
  limitations: string[];
}

export interface PreparedHandoff {
  prompt: string;
  redactions: RedactionCounts;
  fidelity: string;
  handoffPath: string | null;
  ledgerId: string | null;
}

// The user's and the agent's words, oldest first; tool calls are counted,
// notes and errors are the window's own and stay out.
export function transcriptOf(chat: Chat, note: string): TranscriptHandoff {
  const messages: TranscriptMessage[] = [];
  let toolCalls = 0;
  for (const item of chat.items) {
    if (item.kind === 'user') messages.push({ role: 'user', text: item.text });
    else if (item.kind === 'text') messages.push({ role: 'assistant', text: item.text });
    else if (item.kind === 'tool') toolCalls++;
  }
  return {
    sourceAgent: chat.agent,
    sessionId: chat.sessionId || null,
    project: chat.projectPath || null,
    messages,
    toolCalls,
    note: note.trim() === '' ? null : note,
  };
}

function readCounts(value: unknown): RedactionCounts | null {
  const fields = fieldsOf(value);
  if (fields === null || !Object.values(fields).every((count) => typeof count === 'number')) return null;
  return fields as RedactionCounts;
}

function textOrNull(value: unknown): string | null | undefined {
  if (value === null) return null;
  return typeof value === 'string' ? value : undefined;
}

export function readRendered(value: unknown): RenderedHandoff | null {
  const fields = fieldsOf(value);
  const redactions = readCounts(fields?.redactions);
  if (fields === null || redactions === null || typeof fields.text !== 'string' || typeof fields.fidelity !== 'string') return null;
  const { limitations } = fields;
  if (!Array.isArray(limitations) || !limitations.every((line) => typeof line === 'string')) return null;
  return { text: fields.text, redactions, fidelity: fields.fidelity, limitations };
}

export function readPrepared(value: unknown): PreparedHandoff | null {
  const fields = fieldsOf(value);
  const redactions = readCounts(fields?.redactions);
  if (fields === null || redactions === null || typeof fields.prompt !== 'string' || typeof fields.fidelity !== 'string') return null;
  const handoffPath = textOrNull(fields.handoffPath);
  const ledgerId = textOrNull(fields.ledgerId);
  if (handoffPath === undefined || ledgerId === undefined) return null;
  return { prompt: fields.prompt, redactions, fidelity: fields.fidelity, handoffPath, ledgerId };
}

// The agents a chat's work can be handed to: those that can chat, but the
// chat's own, among the agents a handoff document can name (the
// command-line agents; the handoff refuses the others).
export function handoffTargets(agents: readonly ChatAgent[], source: string): ChatAgent[] {
  return agents.filter((agent) => agent.name !== source && canChat(agent) && NATIVE_AGENTS.has(agent.name));
}

export function redactionText(counts: RedactionCounts): string {
  const entries = Object.entries(counts);
  if (entries.length === 0) return 'Nothing was redacted.';
  return `Redacted: ${entries.map(([label, count]) => `${label} ${count}`).join(', ')}.`;
}

export class ChatHandoff extends Observable {
  shown = false;
  // The last preview read; null while it is read or when it failed.
  preview: RenderedHandoff | null = null;
  previewing = false;
  preparing = false;
  error: string | null = null;
  // The chosen agent's id; empty until one is chosen.
  target = '';
  private asked = 0;

  constructor(
    private readonly call: Call,
    // The name the window shows for an agent id.
    private readonly nameOf: (agent: string) => string,
  ) {
    super();
  }

  // Shows the handoff as it would be made now; the newest reading wins.
  async show(chat: Chat, note: string): Promise<void> {
    const asked = ++this.asked;
    this.shown = true;
    this.preview = null;
    this.previewing = true;
    this.error = null;
    this.changed();
    try {
      const preview = readOrFail(await this.call('chat_handoff_preview', { request: transcriptOf(chat, note) }), readRendered);
      if (asked !== this.asked) return;
      this.preview = preview;
    } catch (error) {
      if (asked !== this.asked) return;
      this.error = errorText(error);
    }
    this.previewing = false;
    this.changed();
  }

  // A handoff being prepared goes on: its ledger entry needs its outcome.
  hide(): void {
    this.asked++;
    this.shown = false;
    this.preview = null;
    this.previewing = false;
    this.error = null;
    this.changed();
  }

  // Prepares the handoff for the chosen agent, starts that agent with the
  // prepared prompt through `launch`, and records whether it started when
  // the handoff has a ledger entry. The new chat, or null when the handoff
  // was refused or the agent did not start (the error says why).
  async handOff(chat: Chat, note: string, launch: (start: StartChat) => ChatSession): Promise<ChatSession | null> {
    const target = this.target;
    if (this.preparing || target === '') return null;
    const request = transcriptOf(chat, note);
    this.preparing = true;
    this.error = null;
    this.changed();
    let started: ChatSession | null = null;
    try {
      const prepared = readOrFail(await this.call('chat_handoff_prepare', { request, target, auto: false, chainId: null }), readPrepared);
      let failure: string | null = null;
      try {
        started = launch({
          project: request.project,
          agent: target,
          prompt: prepared.prompt,
          shown: `Continued from ${this.nameOf(chat.agent)} via handoff`,
          handoffFrom: { chatId: chat.id, agent: chat.agent },
        });
      } catch (error) {
        failure = errorText(error);
      }
      const unrecorded = await this.record(request.project, prepared.ledgerId, failure);
      // An agent that did not start says more than an outcome left unrecorded.
      const problem = failure ?? unrecorded;
      if (problem !== null) throw new Error(problem);
      this.hide();
    } catch (error) {
      this.error = errorText(error);
    }
    this.preparing = false;
    this.changed();
    return started;
  }

  // The launch's outcome in the project's ledger; the failure's sentence,
  // or null. A handoff without a project has no ledger entry.
  private async record(project: string | null, ledgerId: string | null, failure: string | null): Promise<string | null> {
    if (project === null || ledgerId === null) return null;
    try {
      await this.call('chat_handoff_outcome', { project, ledgerId, launched: failure === null, error: failure });
      return null;
    } catch (error) {
      return errorText(error);
    }
  }
}
