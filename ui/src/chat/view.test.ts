// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { Approvals } from '../approvals/approvals';
import type { Call } from '../contract/call';
import { Preferences } from '../prefs';
import type { ChatTransport } from './events';
import { PaneLayout } from './layout';
import { ChatLibrary } from './library';
import { ClaudeProfiles } from './profiles';
import { ChatWorkspace } from './view';

function memoryStore() {
  const values = new Map<string, string>();
  return { getItem: (key: string) => values.get(key) ?? null, setItem: (key: string, value: string) => void values.set(key, value) };
}

// The answers, then the pane's next frame.
async function settled(): Promise<void> {
  await new Promise((resolve) => setTimeout(resolve, 0));
  await new Promise((resolve) => requestAnimationFrame(resolve));
}

function workspace(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const call = (async (cmd: string, args: Record<string, unknown> = {}) => answers[cmd]?.(args) ?? null) as Call;
  const transport: ChatTransport = { send: async () => undefined, stop: async () => undefined };
  const profiles = new ClaudeProfiles(memoryStore(), call);
  let ids = 0;
  const library = new ChatLibrary({ call, transport, newId: () => `c${++ids}`, now: () => 1, profile: () => null, selectedProfile: () => null });
  const layout = new PaneLayout(memoryStore());
  const view = new ChatWorkspace({
    library,
    layout,
    approvals: new Approvals({ call, listen: async () => () => undefined }),
    profiles,
    prefs: new Preferences(memoryStore()),
    call,
    openSettings: () => undefined,
  });
  document.body.replaceChildren(view.element);
  const session = library.create(null);
  session.configure({ agent: 'claude', projectPath: '/p' });
  layout.show(session.chat.id);
  return { view, session, layout };
}

function key(target: HTMLElement, name: string): void {
  target.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true }));
}

describe('the chat pane', () => {
  it('offers the slash commands while a name is typed and inserts the chosen one', async () => {
    const { session } = workspace({
      chat_slash_catalog: () => [
        { name: 'commit', description: 'Commit the work', kind: 'command' },
        { name: 'review', description: '', kind: 'skill' },
        { name: 'precommit', description: '', kind: 'command' },
      ],
    });
    await settled();
    const composer = document.querySelector('textarea')!;
    composer.value = '/com';
    composer.dispatchEvent(new Event('input'));
    await settled();
    const names = () => [...document.querySelectorAll('.chat-slash [role=option] strong')].map((element) => element.textContent);
    expect(names()).toEqual(['/commit', '/precommit']);
    key(composer, 'ArrowDown');
    key(composer, 'Tab');
    expect(composer.value).toBe('/precommit ');
    expect(document.querySelector('.chat-slash')).toBeNull();
    expect(session.chat.items).toEqual([]);
  });

  it('offers a worktree before the first turn and shows its branch once made', async () => {
    workspace({
      chat_worktree_available: () => true,
      chat_worktree_create: () => ({ id: 'ab12cd34-1', path: '/store/chat-worktrees/u', branch: 'corvandel/chat/ab12cd34' }),
    });
    // The first frame asks whether the project can have a worktree; the next shows the answer.
    await settled();
    await settled();
    const button = [...document.querySelectorAll('button')].find((element) => element.textContent === 'Worktree');
    expect(button).toBeDefined();
    button!.click();
    await settled();
    expect(document.querySelector('.chat-worktree')?.textContent).toContain('corvandel/chat/ab12cd34');
    expect((document.querySelector('input[aria-label="Project folder"]') as HTMLInputElement).disabled).toBe(true);
  });

  it('opens an earlier session of the agent in a new chat that shows its messages', async () => {
    const asked: unknown[] = [];
    const { session, layout } = workspace({
      chat_native_sessions: (args) => {
        asked.push(args);
        return [{ id: 'native-1', title: 'Add a dark theme', updatedAt: 1_700_000_000_000 }];
      },
      chat_native_history: () => [
        { role: 'user', text: 'Add a dark theme' },
        { role: 'assistant', text: 'Done.' },
      ],
    });
    await settled();
    [...document.querySelectorAll('button')].find((element) => element.textContent === 'History')!.click();
    await settled();
    expect(asked).toEqual([{ agent: 'claude', cwd: '/p', claudeProfile: null }]);
    [...document.querySelectorAll<HTMLButtonElement>('.chat-native-list button')].find((element) => element.textContent === 'Add a dark theme')!.click();
    await settled();
    expect(layout.focusedChat).not.toBe(session.chat.id);
    expect([...document.querySelectorAll('.chat-item')].map((element) => element.textContent)).toEqual(['Add a dark theme', 'Done.']);
    expect(document.querySelector('.chat-title')?.textContent).toBe('Add a dark theme');
  });
});
