// Answers the program's control requests ("corvandel://control"): an agent's
// tool call that needs this window (which chats run, send a prompt, stop a
// run, start a chat) waits for the answer, at most 20 seconds. Every
// request is answered exactly once, in time, with its result or one
// sentence; the chat actions come from desktop chat.
import { errorText } from '../bridge';
import type { Call } from '../contract/call';
import { fieldsOf, type Fields } from '../views/observable';

export const CONTROL_EVENT = 'corvandel://control';

// The program gives up after 20 seconds; the answer leaves well before, so
// that it arrives while the agent's call still waits.
export const ANSWER_WITHIN_MS = 15_000;

export const NO_CHAT_YET = 'This window cannot run chats yet.';

export interface SendPrompt {
  chatId: string | null;
  project: string | null;
  agent: string | null;
  prompt: string;
  worktree: boolean;
}

export interface StartChat {
  project: string | null;
  agent: string;
  prompt: string;
  shown: string | null;
  handoffFrom: { chatId: string; agent: string } | null;
}

// What desktop chat does for the control requests.
export interface ChatActions {
  runningIds(): Promise<string[]>;
  runStatus(chatId: string | null): Promise<unknown>;
  sendPrompt(request: SendPrompt): Promise<unknown>;
  stopRun(chatId: string): Promise<unknown>;
  startChat(request: StartChat): Promise<unknown>;
}

const noChat = async (): Promise<never> => {
  throw new Error(NO_CHAT_YET);
};

// Until desktop chat runs in this window: no chat is running, and every
// chat action is refused.
export const NO_CHAT: ChatActions = {
  runningIds: async () => [],
  runStatus: noChat,
  sendPrompt: noChat,
  stopRun: noChat,
  startChat: noChat,
};

function textOrNull(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

function filled(value: unknown): string | null {
  return typeof value === 'string' && value.trim() !== '' ? value : null;
}

function refuse(message: string): Promise<never> {
  return Promise.reject(new Error(message));
}

function handoffFrom(value: unknown): StartChat['handoffFrom'] {
  const fields = fieldsOf(value);
  const chatId = textOrNull(fields?.chatId);
  const agent = textOrNull(fields?.agent);
  return chatId !== null && agent !== null ? { chatId, agent } : null;
}

// The result of one request, or its failure.
export function carryOut(kind: string, payload: Fields, actions: ChatActions): Promise<unknown> {
  switch (kind) {
    case 'running_ids':
      return actions.runningIds();
    case 'run_status':
      return actions.runStatus(textOrNull(payload.chatId));
    case 'send_prompt': {
      const prompt = typeof payload.prompt === 'string' ? payload.prompt.trim() : '';
      if (prompt === '') return refuse('prompt is required');
      return actions.sendPrompt({
        chatId: textOrNull(payload.chatId),
        project: textOrNull(payload.project),
        agent: textOrNull(payload.agent),
        prompt,
        worktree: payload.worktree === true,
      });
    }
    case 'stop_run': {
      const chatId = filled(payload.chatId);
      return chatId === null ? refuse('chatId is required') : actions.stopRun(chatId);
    }
    case 'start_chat': {
      const agent = filled(payload.agent);
      const prompt = filled(payload.prompt);
      if (agent === null || prompt === null) return refuse('agent and prompt are required');
      return actions.startChat({
        project: textOrNull(payload.project),
        agent,
        prompt,
        shown: textOrNull(payload.shown),
        handoffFrom: handoffFrom(payload.handoffFrom),
      });
    }
    default:
      return refuse(`unknown control request ${kind}`);
  }
}

export type Outcome = { result: unknown } | { error: string };

export interface ResponderDeps {
  call: Call;
  actions: ChatActions;
  // Runs `fire` after `ms` unless the returned function is called first.
  after?: (ms: number, fire: () => void) => () => void;
  log?: (message: string, error: unknown) => void;
}

const REMEMBERED_IDS = 1024;

export class ControlResponder {
  // Ids already taken on, so that a request delivered twice is answered once.
  private readonly taken = new Set<string>();
  private readonly after: NonNullable<ResponderDeps['after']>;
  private readonly log: NonNullable<ResponderDeps['log']>;

  constructor(private readonly deps: ResponderDeps) {
    this.after =
      deps.after ??
      ((ms, fire) => {
        const timer = setTimeout(fire, ms);
        return () => clearTimeout(timer);
      });
    this.log = deps.log ?? ((message, error) => console.error(message, error));
  }

  // One "corvandel://control" event; resolves once its answer was sent.
  async receive(event: unknown): Promise<void> {
    const fields = fieldsOf(event);
    const id = fields?.id;
    if (typeof id !== 'string' || this.taken.has(id)) return;
    this.take(id);
    const kind = typeof fields?.kind === 'string' ? fields.kind : String(fields?.kind);
    const outcome = await this.inTime(kind, () => carryOut(kind, fieldsOf(fields?.payload) ?? {}, this.deps.actions));
    await this.reply(id, outcome);
  }

  private take(id: string): void {
    this.taken.add(id);
    if (this.taken.size > REMEMBERED_IDS) this.taken.delete(this.taken.values().next().value as string);
  }

  // The action's outcome, or a failure once the time to answer is up.
  private inTime(kind: string, act: () => Promise<unknown>): Promise<Outcome> {
    return new Promise<Outcome>((settle) => {
      const cancel = this.after(ANSWER_WITHIN_MS, () => settle({ error: `The window could not finish ${kind} in time.` }));
      Promise.resolve()
        .then(act)
        .then(
          (result) => settle({ result: result ?? null }),
          (error) => settle({ error: errorText(error) }),
        )
        .finally(cancel);
    });
  }

  private async reply(id: string, outcome: Outcome): Promise<void> {
    try {
      await this.deps.call('control_reply', { id, ...outcome });
    } catch (error) {
      this.log('control_reply failed', error);
    }
  }
}
