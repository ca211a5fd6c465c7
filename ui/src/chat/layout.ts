// The chat panes: one, or two side by side or stacked, one of them focused.
// Each pane shows a chat or waits for one. A split of two panes is kept in
// the page's storage and comes back at the next start.
import type { Launch } from '../prefs';
import { readJson, writeJson, type KeyValueStore } from '../prefs';
import { fieldsOf, Observable } from '../views/observable';

export const PANES_KEY = 'corvandel.simple.chatPanes';

export type Orientation = 'side' | 'stacked';

export interface PaneState {
  // The chat of each pane, null for an empty one; one or two entries.
  chats: Array<string | null>;
  focused: number;
  orientation: Orientation;
}

const SINGLE: PaneState = { chats: [null], focused: 0, orientation: 'side' };

export function readPaneState(value: unknown): PaneState | null {
  const fields = fieldsOf(value);
  if (fields === null || !Array.isArray(fields.chats)) return null;
  const chats = fields.chats.map((chat) => (typeof chat === 'string' ? chat : null));
  if (chats.length < 1 || chats.length > 2) return null;
  const focused = fields.focused === 1 && chats.length === 2 ? 1 : 0;
  return { chats, focused, orientation: fields.orientation === 'stacked' ? 'stacked' : 'side' };
}

export interface SavedChatTime {
  id: string;
  updatedAt: number;
}

// At start: a stored split of two panes comes back; otherwise, when the
// user launches into the last chat and there is one, the most recently
// updated chat opens; otherwise null, the home view.
export function startupPanes(stored: PaneState | null, launch: Launch, chats: readonly SavedChatTime[]): PaneState | null {
  const known = new Set(chats.map((chat) => chat.id));
  if (stored !== null && stored.chats.length === 2) {
    return { ...stored, chats: stored.chats.map((id) => (id !== null && known.has(id) ? id : null)) };
  }
  if (launch !== 'lastChat' || chats.length === 0) return null;
  const latest = chats.reduce((best, chat) => (chat.updatedAt > best.updatedAt ? chat : best));
  return { ...SINGLE, chats: [latest.id] };
}

export class PaneLayout extends Observable {
  private value: PaneState;

  constructor(
    private readonly store: KeyValueStore,
    initial: PaneState | null = null,
  ) {
    super();
    this.value = initial ?? { ...SINGLE, chats: [...SINGLE.chats] };
  }

  static stored(store: KeyValueStore): PaneState | null {
    return readPaneState(readJson(store, PANES_KEY));
  }

  get state(): Readonly<PaneState> {
    return this.value;
  }

  get split(): boolean {
    return this.value.chats.length === 2;
  }

  get focusedChat(): string | null {
    return this.value.chats[this.value.focused] ?? null;
  }

  restore(state: PaneState): void {
    this.set({ ...state, chats: [...state.chats] });
  }

  // Split opens an empty second pane and focuses it; unsplit keeps only
  // the focused pane.
  toggleSplit(): void {
    const { chats, focused } = this.value;
    if (chats.length === 1) this.set({ chats: [chats[0], null], focused: 1 });
    else this.set({ chats: [chats[focused]], focused: 0 });
  }

  toggleOrientation(): void {
    this.set({ orientation: this.value.orientation === 'side' ? 'stacked' : 'side' });
  }

  // Focusing a pane that is not there does nothing.
  focus(index: number): void {
    if (index < 0 || index >= this.value.chats.length || index === this.value.focused) return;
    this.set({ focused: index });
  }

  // Closing leaves the other pane; the last pane stays.
  closePane(index = this.value.focused): void {
    const { chats } = this.value;
    if (chats.length < 2 || index < 0 || index > 1) return;
    this.set({ chats: chats.filter((_, position) => position !== index), focused: 0 });
  }

  // Shows the chat in the focused pane, or focuses the pane that shows it.
  show(chatId: string | null): void {
    const { chats, focused } = this.value;
    const already = chatId === null ? -1 : chats.indexOf(chatId);
    if (already >= 0) {
      this.focus(already);
      return;
    }
    this.set({ chats: chats.map((id, index) => (index === focused ? chatId : id)) });
  }

  // Shows the chat in the pane beside `index` and focuses it, opening a
  // second pane when there is only one.
  showBeside(index: number, chatId: string): void {
    const other = index === 0 ? 1 : 0;
    const chats = this.split ? [...this.value.chats] : [this.value.chats[0], null];
    chats[other] = chatId;
    this.set({ chats, focused: other });
  }

  // A deleted chat leaves its pane empty.
  forget(chatId: string): void {
    if (!this.value.chats.includes(chatId)) return;
    this.set({ chats: this.value.chats.map((id) => (id === chatId ? null : id)) });
  }

  private set(change: Partial<PaneState>): void {
    this.value = { ...this.value, ...change };
    writeJson(this.store, PANES_KEY, this.value);
    this.changed();
  }
}
