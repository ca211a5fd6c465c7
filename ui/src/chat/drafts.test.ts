// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { CloseGuard } from '../close';
import { ChatDrafts } from './drafts';
import { program } from './testing';

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

// Drafts of the saved chat "a", with the window's close guard; the program
// refuses to keep a draft while `refusal` is set.
function closing() {
  let refusal: string | null = null;
  const { call, calls, names } = program({
    chat_draft_save: () => {
      if (refusal !== null) throw new Error(refusal);
      return null;
    },
  });
  const guard = new CloseGuard(call, () => undefined);
  guard.start();
  const drafts = new ChatDrafts({ call, saved: (chatId) => chatId === 'a', addCloseCheck: (check) => guard.add(check), rest: 60_000 });
  const closes = () => names().filter((name) => name === 'close_window_confirmed').length;
  const refuse = (text: string | null) => (refusal = text);
  const guarded = () => calls.filter(([cmd]) => cmd === 'set_close_guard').map(([, args]) => args.enabled);
  return { drafts, guard, closes, refuse, names, guarded };
}

async function answerDialog(choice: 'Cancel' | 'Close anyway'): Promise<string> {
  await settle();
  const dialog = document.querySelector('[role=alertdialog]');
  const text = dialog?.querySelector('.dialog-text')?.textContent ?? '';
  [...(dialog?.querySelectorAll('button') ?? [])].find((button) => button.textContent === choice)?.click();
  return text;
}

describe('closing the window with unsent messages', () => {
  it('keeps the saved chats’ drafts first and asks only about one that would be lost', async () => {
    const { drafts, guard, closes, refuse, names } = closing();
    drafts.set('a', 'Kept before closing');
    await guard.request(false);
    expect(names().filter((name) => name === 'chat_draft_save')).toHaveLength(1);
    expect(document.querySelector('[role=alertdialog]')).toBeNull();
    expect(closes()).toBe(1);

    drafts.set('new', 'Typed in a chat with no file yet');
    const cancelled = guard.request(false);
    expect(await answerDialog('Cancel')).toBe('A new chat has an unsent message, which is lost when the window closes.');
    await cancelled;
    expect(closes()).toBe(1);
    drafts.set('new', '');

    refuse('Cannot keep the unsent message: No space left on device');
    drafts.set('a', 'Changed');
    const confirmed = guard.request(false);
    expect(await answerDialog('Close anyway')).toBe('An unsent message could not be kept (Cannot keep the unsent message: No space left on device).');
    await confirmed;
    expect(closes()).toBe(2);
  });

  it('holds the close button back only while a draft is not kept', async () => {
    const { drafts, guarded } = closing();
    drafts.set('a', 'x');
    drafts.set('new', 'y');
    drafts.set('new', '');
    expect(guarded()).toEqual([true]);
    await drafts.keep();
    expect(drafts.lost()).toBeNull();
    expect(guarded()).toEqual([true, false]);
  });
});
