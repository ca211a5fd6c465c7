// The program's control requests about chats, carried out on this window's
// chats: which run, a run's status, sending a prompt, stopping a run and
// starting a chat. A prompt's turn is started, not waited for: the answer
// must reach the asking agent in time.
import type { ChatActions, SendPrompt, StartChat } from '../control/responder';
import { chatFile } from './chats';
import type { ChatLibrary } from './library';
import type { ChatSession } from './session';

export const UNKNOWN_CHAT = 'This window has no chat with that id.';
export const ALREADY_RUNNING = 'That chat is already running; stop it or wait for its end.';
export const NO_WORKTREES = 'Chat worktrees are not available in this window yet.';

// The chat, its transcript read, to run a turn in.
async function known(library: ChatLibrary, chatId: string): Promise<ChatSession> {
  const session = await library.opened(chatId);
  if (session === null) throw new Error(UNKNOWN_CHAT);
  return session;
}

// Starts the turn and answers as soon as it runs, or with the reason it did
// not start.
function start(session: ChatSession, prompt: string, handoffFrom?: string): { chatId: string; runId: string } {
  if (session.running) throw new Error(ALREADY_RUNNING);
  void session.send(prompt, handoffFrom);
  const runId = session.runId;
  if (runId === null) throw new Error(session.error ?? 'The turn did not start.');
  return { chatId: session.chat.id, runId };
}

// A new chat with the request's agent and project, its first turn started;
// the text to show for it ("Continued from … via handoff") is its title.
export function startChat(library: ChatLibrary, request: StartChat): ChatSession {
  const session = library.create(null);
  session.configure({ agent: request.agent, projectPath: request.project ?? '', ...(request.shown ? { title: request.shown } : {}) });
  start(session, request.prompt, request.handoffFrom?.agent);
  if (request.handoffFrom !== null) library.handedOff(request.handoffFrom, session);
  return session;
}

// A run that was not running, or whose stop did not reach the agent, is
// never reported as stopped.
async function stopRun(library: ChatLibrary, chatId: string): Promise<{ chatId: string; stopped: boolean }> {
  const session = library.session(chatId);
  if (session === null) throw new Error(UNKNOWN_CHAT);
  if (!session.running) return { chatId, stopped: false };
  await session.stop();
  if (session.running && !session.stopping) throw new Error(session.error ?? 'The agent could not be stopped.');
  return { chatId, stopped: true };
}

export interface ChatActionHooks {
  // A chat a control request started, to be shown.
  started?: (session: ChatSession, request: StartChat) => void;
}

export function chatActions(library: ChatLibrary, hooks: ChatActionHooks = {}): ChatActions {
  return {
    runningIds: async () => library.runningChatIds(),
    runStatus: async (chatId) => {
      const session = chatId === null ? null : library.session(chatId);
      if (session === null) throw new Error(UNKNOWN_CHAT);
      return { chatId: session.chat.id, running: session.running, runId: session.runId };
    },
    sendPrompt: async (request: SendPrompt) => {
      if (request.worktree) throw new Error(NO_WORKTREES);
      const session = request.chatId !== null ? await known(library, request.chatId) : library.create(null);
      if (!session.running) {
        session.configure({
          ...(request.agent !== null ? { agent: request.agent } : {}),
          ...(request.project !== null ? { projectPath: request.project } : {}),
        });
      }
      return start(session, request.prompt);
    },
    stopRun: (chatId) => stopRun(library, chatId),
    startChat: async (request: StartChat) => {
      const session = startChat(library, request);
      hooks.started?.(session, request);
      // The new chat, named by `chatId` as the program reads it.
      return { ...chatFile(session.chat), chatId: session.chat.id };
    },
  };
}
