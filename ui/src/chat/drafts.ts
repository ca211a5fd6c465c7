// What was typed in a chat's message box and not sent: each chat's own,
// back in the box whenever the chat is shown again, and kept by the program
// a moment after the typing stops, so that it outlives the window. Closing
// asks first only when a draft would be lost: one of a chat that has no file
// yet (nothing would bring it back), or one the program failed to keep.
import { errorText } from '../bridge';
import type { CloseCheck } from '../close';
import type { Call } from '../contract/call';
import { confirmDialog } from '../kit';
import { fieldsOf } from '../views/observable';

// How long typing rests before the draft is kept.
export const DRAFT_REST_MS = 500;

export interface DraftDeps {
  call: Call;
  // Whether the chat has a file of its own to come back with.
  saved: (chatId: string) => boolean;
  // Registers a check the window makes before it closes; returns its release.
  addCloseCheck?: (check: CloseCheck) => () => void;
  rest?: number;
}

export class ChatDrafts {
  private readonly texts = new Map<string, string>();
  // Chats whose draft changed since the program last kept it.
  private readonly unkept = new Set<string>();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private writing: Promise<void> = Promise.resolve();
  private releaseCloseCheck: (() => void) | null = null;
  // Why the program could not keep a draft the last time it was asked.
  error: string | null = null;

  constructor(private readonly deps: DraftDeps) {}

  // The drafts kept before this window opened; one typed since stays.
  async load(): Promise<void> {
    const drafts = fieldsOf(fieldsOf(await this.deps.call('chat_drafts_load'))?.drafts);
    for (const [chatId, text] of Object.entries(drafts ?? {})) {
      if (typeof text === 'string' && text !== '' && !this.texts.has(chatId)) this.texts.set(chatId, text);
    }
  }

  text(chatId: string): string {
    return this.texts.get(chatId) ?? '';
  }

  set(chatId: string, text: string): void {
    if (this.text(chatId) === text) return;
    if (text === '') this.texts.delete(chatId);
    else this.texts.set(chatId, text);
    this.unkept.add(chatId);
    this.syncCloseCheck();
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => void this.keep(), this.deps.rest ?? DRAFT_REST_MS);
  }

  // Hands the program every changed draft now, but a draft of a chat with
  // no file yet, which waits for the chat's first save.
  keep(): Promise<void> {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.writing = this.writing.then(() => this.write());
    return this.writing;
  }

  // Why closing now would lose a draft; null when none would be lost.
  lost(): string | null {
    const { saved } = this.deps;
    if (this.error !== null && [...this.unkept].some(saved)) return `An unsent message could not be kept (${this.error}).`;
    if ([...this.texts.keys()].some((chatId) => !saved(chatId))) return 'A new chat has an unsent message, which is lost when the window closes.';
    return null;
  }

  private async write(): Promise<void> {
    for (const chatId of [...this.unkept]) {
      if (this.text(chatId) !== '' && !this.deps.saved(chatId)) continue;
      this.unkept.delete(chatId);
      try {
        await this.deps.call('chat_draft_save', { id: chatId, text: this.text(chatId) });
        this.error = null;
      } catch (error) {
        this.unkept.add(chatId);
        this.error = errorText(error);
      }
    }
    this.syncCloseCheck();
  }

  // The window checks before closing only while a draft is not kept.
  private syncCloseCheck(): void {
    const { addCloseCheck } = this.deps;
    if (addCloseCheck === undefined) return;
    const waiting = this.unkept.size > 0 || this.lost() !== null;
    if (waiting && this.releaseCloseCheck === null) {
      this.releaseCloseCheck = addCloseCheck(() => this.mayClose());
    } else if (!waiting && this.releaseCloseCheck !== null) {
      this.releaseCloseCheck();
      this.releaseCloseCheck = null;
    }
  }

  private async mayClose(): Promise<boolean> {
    await this.keep();
    const lost = this.lost();
    if (lost === null) return true;
    return confirmDialog({ title: 'Close with an unsent message?', message: lost, confirm: 'Close anyway', danger: true, confirmAttrs: { 'data-drafts': 'close' } });
  }
}
