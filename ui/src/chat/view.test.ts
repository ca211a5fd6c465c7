// @vitest-environment jsdom
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it, vi } from 'vitest';
import { Approvals } from '../approvals/approvals';
import { Preferences } from '../prefs';
import type { ChatAgent } from './agents';
import type { ChatTransport, ChatTurn } from './events';
import { PaneLayout } from './layout';
import { CHAT_SET_ASIDE, ChatLibrary } from './library';
import { ClaudeProfiles, INSTALLED_CLAUDE } from './profiles';
import { chatOf, program } from './testing';
import { h } from '../dom';
import { chatFile, entryOf, readChat, type Chat } from './chats';
import { copyText, selectedIn } from './copy';
import { loadMarkdown } from './markdown';
import { ChatList, ChatWorkspace, type DiffOpener } from './view';

function memoryStore() {
  const values = new Map<string, string>();
  return { getItem: (key: string) => values.get(key) ?? null, setItem: (key: string, value: string) => void values.set(key, value) };
}

// The answers, then the pane's next frame.
async function settled(): Promise<void> {
  await new Promise((resolve) => setTimeout(resolve, 0));
  await new Promise((resolve) => requestAnimationFrame(resolve));
}

interface Options {
  project?: string | null;
  lineChanges?: (folder: string) => Promise<unknown>;
  diffs?: DiffOpener;
}

function workspace(answers: Record<string, (args: Record<string, unknown>) => unknown>, { project = null, lineChanges, diffs }: Options = {}) {
  const { call, calls } = program(answers);
  const turns: ChatTurn[] = [];
  const transport: ChatTransport = { send: async (turn) => void turns.push(turn), stop: async () => undefined };
  const profiles = new ClaudeProfiles(memoryStore(), call);
  let ids = 0;
  const library = new ChatLibrary({
    call,
    transport,
    newId: () => `c${++ids}`,
    now: () => 1,
    profile: (id) => profiles.forChat(id),
    selectedProfile: () => profiles.selected,
    lineChanges,
  });
  const layout = new PaneLayout(memoryStore());
  const view = new ChatWorkspace({
    library,
    layout,
    approvals: new Approvals({ call, listen: async () => () => undefined }),
    profiles,
    prefs: new Preferences(memoryStore()),
    call,
    projectFolder: () => project,
    diffs,
  });
  document.body.replaceChildren(view.element);
  const session = library.create(null);
  session.configure({ agent: 'claude', projectPath: '/p' });
  layout.show(session.chat.id);
  return { view, session, layout, library, calls, turns };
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
    const composer = document.querySelector<HTMLTextAreaElement>('textarea[aria-label="Message"]')!;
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

  it('tells why a message was not sent beside the composer, not at the end of the transcript', async () => {
    const { session } = workspace({});
    session.configure({ agent: '' });
    await settled();
    const composer = document.querySelector<HTMLTextAreaElement>('textarea[aria-label="Message"]')!;
    composer.value = 'Fix the build';
    document.querySelector<HTMLFormElement>('.chat-composer')!.requestSubmit();
    await settled();
    expect(document.querySelector('.chat-composer [role=alert]')?.textContent).toBe('Choose an agent first');
    expect(document.querySelector('.chat-body [role=alert]')).toBeNull();
    expect(composer.value).toBe('Fix the build');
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
    expect(asked).toEqual([{ agent: 'claude', cwd: '/p', claudeProfile: INSTALLED_CLAUDE }]);
    [...document.querySelectorAll<HTMLButtonElement>('.chat-native-list button')].find((element) => element.textContent === 'Add a dark theme')!.click();
    await settled();
    expect(layout.focusedChat).not.toBe(session.chat.id);
    expect([...document.querySelectorAll('.chat-item')].map((element) => element.textContent)).toEqual(['Add a dark theme', 'Done.']);
    expect(document.querySelector('.chat-title')?.textContent).toBe('Add a dark theme');
  });
});

function agent(name: string, label: string): ChatAgent {
  return { name, label, installed: true, unsupported: null, acp: false, install: null, version: null, auth: 'ok' };
}

const PREVIEW = { text: '# Handoff\n\nFix the build', redactions: { api_key: 1 }, fidelity: 'partial', limitations: ['1 tool call(s) ran in the source chat; their output is not included.'] };
const PREPARED = { prompt: 'You are taking over an in-progress task.\n\n# Handoff', redactions: {}, fidelity: 'partial', handoffPath: '/p/.corvandel/handoff.md', ledgerId: 'L1' };

// A pane whose chat asked, was answered and ran a tool, with the handoff
// opened and answered.
async function handoffShown(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const shown = workspace({ chat_handoff_preview: () => PREVIEW, ...answers });
  shown.library.agentStore.agents = [agent('claude', 'Claude Code'), agent('codex', 'Codex')];
  shown.session.chat = {
    ...shown.session.chat,
    sessionId: 'native-1',
    items: [
      { kind: 'user', text: 'Fix the build' },
      { kind: 'tool', label: 'Shell', detail: 'make' },
      { kind: 'text', text: 'Fixed.' },
    ],
  };
  await settled();
  document.querySelector<HTMLButtonElement>('[data-handoff=open]')!.click();
  await settled();
  return shown;
}

function choose(selector: string, value: string, event: string): void {
  const control = document.querySelector<HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement>(selector)!;
  control.value = value;
  control.dispatchEvent(new Event(event));
}

const REQUEST = {
  sourceAgent: 'claude',
  sessionId: 'native-1',
  project: '/p',
  messages: [
    { role: 'user', text: 'Fix the build' },
    { role: 'assistant', text: 'Fixed.' },
  ],
  toolCalls: 1,
};

describe('handing a chat off', () => {
  it('previews the handoff again with the note and offers the other agents', async () => {
    const { calls } = await handoffShown({});
    await loadMarkdown();
    await settled();
    expect([...document.querySelectorAll('.chat-handoff-text > *')].map((part) => [part.tagName, part.textContent])).toEqual([
      ['H1', 'Handoff'],
      ['P', 'Fix the build'],
    ]);
    expect(document.querySelector('[data-handoff=panel]')?.textContent).toContain('Fidelity: partial. Redacted: api_key 1.');
    expect([...document.querySelectorAll('.chat-handoff-limits li')].map((line) => line.textContent)).toEqual(PREVIEW.limitations);
    expect([...document.querySelectorAll('[data-handoff=target] option')].map((option) => option.textContent)).toEqual(['Choose an agent', 'Codex']);
    expect(document.querySelector<HTMLButtonElement>('[data-handoff=confirm]')!.disabled).toBe(true);
    choose('[data-handoff=note]', 'Run the tests next', 'change');
    await settled();
    expect(calls.filter(([cmd]) => cmd === 'chat_handoff_preview').map(([, args]) => args)).toEqual([
      { request: { ...REQUEST, note: null } },
      { request: { ...REQUEST, note: 'Run the tests next' } },
    ]);
  });

  it('prepares the handoff, starts the chosen agent beside the chat with its prompt and records that it started', async () => {
    const { calls, turns, layout, session, library } = await handoffShown({ chat_handoff_prepare: () => PREPARED });
    choose('[data-handoff=note]', 'Run the tests next', 'change');
    choose('[data-handoff=target]', 'codex', 'change');
    await settled();
    document.querySelector<HTMLButtonElement>('[data-handoff=confirm]')!.click();
    await settled();
    const handoffCalls = calls.filter(([cmd]) => cmd === 'chat_handoff_prepare' || cmd === 'chat_handoff_outcome');
    expect(handoffCalls).toEqual([
      ['chat_handoff_prepare', { request: { ...REQUEST, note: 'Run the tests next' }, target: 'codex', auto: false, chainId: null }],
      ['chat_handoff_outcome', { project: '/p', ledgerId: 'L1', launched: true, error: null }],
    ]);
    expect(turns).toMatchObject([{ agent: 'codex', cwd: '/p', prompt: PREPARED.prompt, resume: null }]);
    expect(layout.state.chats).toEqual([session.chat.id, turns[0].chatId]);
    expect(layout.state.focused).toBe(1);
    expect((document.querySelector('[data-handoff=panel]') as HTMLElement).hidden).toBe(true);
    // The new chat opens on the document folded to where it came from, rendered as an answer is.
    await loadMarkdown();
    await settled();
    const started = document.querySelectorAll('.chat-pane')[1];
    expect(started.querySelectorAll('.chat-item.user')).toHaveLength(0);
    const message = started.querySelector<HTMLDetailsElement>('.chat-item.handoff details')!;
    expect(message.open).toBe(false);
    expect(message.querySelector('summary')?.textContent).toBe('Handed off from Claude Code');
    expect(message.querySelector('.markdown h1')?.textContent).toBe('Handoff');
    expect(message.textContent).not.toContain('# Handoff');
    // Opened, it stays open while the chat runs on.
    message.open = true;
    library.session(turns[0].chatId ?? '')!.configure({});
    await settled();
    expect(started.querySelector<HTMLDetailsElement>('.chat-item.handoff details')!.open).toBe(true);
  });

  it('keeps its controls whole above the document, which alone gives way, scrolls and folds', async () => {
    await handoffShown({});
    const style = document.createElement('style');
    style.textContent = ['../kit/kit.css', '../styles.css'].map((file) => readFileSync(join(__dirname, file), 'utf8')).join('\n');
    document.head.append(style);
    const look = (selector: string) => {
      const computed = getComputedStyle(document.querySelector(selector)!);
      return [computed.flexShrink, computed.minHeight, computed.overflowY || computed.overflow];
    };
    // The panel's parts are the pane's own rows.
    expect(getComputedStyle(document.querySelector('[data-handoff=panel]')!).display).toBe('contents');
    expect({
      header: look('.chat-header')[0],
      head: look('[data-handoff=panel] > .panel-head')[0],
      controls: look('[data-handoff=panel] > .toolbar')[0],
      document: look('.chat-handoff-document'),
      transcript: look('.chat-body'),
      composer: look('.chat-composer')[0],
    }).toEqual({
      header: '0',
      head: '0',
      controls: '0',
      document: ['1', '0', 'auto'],
      transcript: ['1', '5rem', 'auto'],
      composer: '0',
    });
    expect([...document.querySelectorAll('[data-handoff=panel] > .toolbar > *')].map((control) => control.getAttribute('data-handoff'))).toEqual(['note', 'target', 'confirm']);
    style.remove();
    const panel = document.querySelector('[data-handoff=panel]')!;
    const parts = [...panel.children];
    const place = (selector: string) => parts.indexOf(panel.querySelector(selector)!.closest('[data-handoff=panel] > *')!);
    expect(place('[data-handoff=confirm]')).toBeLessThan(place('.chat-handoff-text'));
    const documentPart = panel.querySelector<HTMLDetailsElement>('.chat-handoff-document')!;
    expect(documentPart.open).toBe(true);
    documentPart.querySelector('summary')!.click();
    expect(documentPart.open).toBe(false);
  });

  it("shows a refused handoff's sentence and records nothing", async () => {
    const { calls, turns, layout } = await handoffShown({
      chat_handoff_prepare: () => {
        throw new Error('choose a different agent for handoff');
      },
    });
    choose('[data-handoff=target]', 'codex', 'change');
    await settled();
    document.querySelector<HTMLButtonElement>('[data-handoff=confirm]')!.click();
    await settled();
    expect(document.querySelector('[data-handoff=panel] [role=alert]')?.textContent).toBe('choose a different agent for handoff');
    expect(calls.map(([cmd]) => cmd)).not.toContain('chat_handoff_outcome');
    expect(turns).toEqual([]);
    expect(layout.split).toBe(false);
  });
});

describe('the transcript', () => {
  it("shows the agent's answers as Markdown, the user's words as typed, and opens a link in the browser", async () => {
    const { session, calls } = workspace({ open_external_url: () => null });
    session.chat = {
      ...session.chat,
      items: [
        { kind: 'user', text: 'Add a **cart** page' },
        { kind: 'text', text: '## Cart page added\n\nSee [the docs](https://example.com/docs).' },
      ],
    };
    session.configure({});
    await loadMarkdown();
    await settled();
    const [user, answer] = document.querySelectorAll('.chat-item');
    expect(user.textContent).toBe('Add a **cart** page');
    expect(answer.querySelector('h2')?.textContent).toBe('Cart page added');
    const link = answer.querySelector<HTMLElement>('[data-href]')!;
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    expect(calls.filter(([cmd]) => cmd === 'open_external_url')).toEqual([['open_external_url', { url: 'https://example.com/docs' }]]);
  });

  it('shows each tool call with its state and, once it ended, its time', async () => {
    const { session } = workspace({});
    session.chat = {
      ...session.chat,
      items: [
        { kind: 'tool', label: 'Bash', detail: 'npm test\n--watch=false', state: 'failed', ms: 1234 },
        { kind: 'tool', label: 'Read', detail: 'src/cart.ts', state: 'running' },
        { kind: 'tool', label: 'Edit', detail: 'src/cart.ts', state: 'done', ms: 75_000 },
        { kind: 'tool', label: 'Write', detail: '' },
      ],
    };
    session.configure({});
    await settled();
    const rows = [...document.querySelectorAll('.chat-tool summary')].map((summary) =>
      [...summary.children].map((part) => (part.classList.contains('spinner') ? '(spinner)' : part.textContent)),
    );
    expect(rows).toEqual([
      ['Bash', 'npm test', 'failed', '1.2 s'],
      ['Read', 'src/cart.ts', '(spinner)', 'running'],
      ['Edit', 'src/cart.ts', 'done', '1 min 15 s'],
      ['Write'],
    ]);
  });

  it('lists the files a turn changed with their counts, and opens a diff in source control', async () => {
    const counts = [
      { files: [{ path: 'README.md', added: 1, removed: 0 }, { path: 'old.txt', added: 2, removed: 0 }, { path: 'logo.png', added: null, removed: null }] },
      {
        files: [
          { path: 'README.md', added: 1, removed: 0 },
          { path: 'src/cart.ts', added: 12, removed: 3 },
          { path: 'logo.png', added: null, removed: null },
          { path: 'assets/icon.bin', added: null, removed: null },
        ],
      },
    ];
    const read: string[] = [];
    const opened: string[][] = [];
    const { session, calls } = workspace(
      {},
      {
        lineChanges: async (folder) => {
          read.push(folder);
          return counts[read.length - 1];
        },
        diffs: { can: (root) => root === '/p', open: (root, path) => opened.push([root, path]) },
      },
    );
    await session.send('add the cart');
    await settled();
    expect(read).toEqual(['/p', '/p']);
    const rows = [...document.querySelectorAll('.chat-item.changes li')].map((row) => [...row.children].map((part) => part.textContent));
    expect(rows).toEqual([
      ['src/cart.ts', '+12', '\u22123'],
      ['assets/icon.bin', 'binary'],
      ['old.txt', '+0', '\u22120'],
    ]);
    expect(document.querySelector('.chat-item.changes p')?.textContent).toBe('Changed 3 files');
    document.querySelector<HTMLButtonElement>('.chat-item.changes button')!.click();
    expect(opened).toEqual([['/p', 'src/cart.ts']]);
    const saved = calls.filter(([cmd]) => cmd === 'simple_chat_save').pop()![1].chat as { items: unknown[] };
    expect(saved.items.at(-1)).toMatchObject({ kind: 'changes', root: '/p' });
  });

  it('lists nothing after a turn that changed no file, or where the folder has no repository', async () => {
    const unchanged = { files: [{ path: 'a.txt', added: 1, removed: 1 }] };
    const errors = vi.spyOn(console, 'error');
    const noRepository = { available: false, message: 'fatal: not a git repository', files: [] };
    for (const lineChanges of [async () => unchanged, async () => noRepository]) {
      const { session } = workspace({}, { lineChanges });
      await session.send('look around');
      await settled();
      expect(document.querySelector('.chat-item.changes')).toBeNull();
      expect(session.chat.items.map((item) => item.kind)).toEqual(['user']);
    }
    expect(errors).not.toHaveBeenCalled();
    errors.mockRestore();
  });
});

describe('a new chat', () => {
  const value = (label: string) => document.querySelector<HTMLInputElement | HTMLSelectElement>(`[aria-label="${label}"]`)!.value;
  const CODEX = { name: 'codex', label: 'Codex', installed: true, unsupported: null, acp: false, install: null, version: null, auth: 'ok' };

  it('starts in the open project with the agent used last, and Claude runs as installed while no profile is kept', async () => {
    const { view, library, session, turns } = workspace({}, { project: '/work/app' });
    library.agentStore.agents = [agent('codex', 'Codex'), agent('claude', 'Claude Code')];
    await session.send('first');
    view.newChat();
    await settled();
    expect([value('Project folder'), value('Agent')]).toEqual(['/work/app', 'claude']);
    expect(document.querySelector('.chat-hints')?.textContent).not.toContain('profile');
    const composer = document.querySelector<HTMLTextAreaElement>('textarea[aria-label="Message"]')!;
    composer.value = 'second';
    key(composer, 'Enter');
    await settled();
    expect(turns.map((turn) => [turn.cwd, turn.agent, turn.claudeProfile?.executablePath])).toEqual([
      ['/p', 'claude', 'claude'],
      ['/work/app', 'claude', 'claude'],
    ]);
  });

  it('lists the installed agents first in its menu, and the others under what keeps them from chatting yet', async () => {
    const listed = [
      { ...agent('acp:gemini', 'Gemini CLI'), acp: true },
      { ...agent('acp:kimi', 'Kimi'), installed: false },
      { ...agent('freebuff', 'Freebuff'), unsupported: 'Freebuff cannot chat.' },
      { ...agent('codex', 'Codex'), version: '0.9.1' },
      agent('claude', 'Claude Code'),
    ];
    const { library } = workspace({ chat_agents: () => listed });
    await library.agentStore.loadAgents();
    await settled();
    const groups = [...document.querySelectorAll<HTMLOptGroupElement>('select[aria-label="Agent"] optgroup')];
    expect(groups.map((group) => [group.label, ...[...group.children].map((option) => option.textContent)])).toEqual([
      ['Installed', 'Codex 0.9.1', 'Claude Code'],
      ['Runs through npx', 'Gemini CLI'],
      ['Not installed', 'Kimi'],
      ['Cannot chat', 'Freebuff — Freebuff cannot chat.'],
    ]);
    expect(value('Agent')).toBe('claude');
  });

  it('takes the first agent that can chat once the agents are known', async () => {
    const { view, library, layout } = workspace({ chat_agents: () => [{ ...CODEX, name: 'acp:gemini', installed: false }, CODEX] }, { project: '/work/app' });
    layout.forget(layout.focusedChat!);
    library.chats = [];
    view.newChat();
    const fresh = library.session(layout.focusedChat!)!;
    expect(fresh.chat.agent).toBe('');
    await library.agentStore.loadAgents();
    expect([fresh.chat.agent, fresh.chat.projectPath]).toEqual(['codex', '/work/app']);
  });
});

describe('an agent that cannot chat', () => {
  it('is listed with why or how to install it, is never taken by the menu, and is no handoff target', async () => {
    const listed = [
      agent('claude', 'Claude Code'),
      agent('opencode', 'OpenCode'),
      { ...agent('acp:gemini', 'Gemini CLI'), acp: true },
      { ...agent('codex', 'Codex'), installed: false, install: 'Install: npm install -g @openai/codex' },
      { ...agent('acp:cursor', 'Cursor Agent'), acp: true, installed: false, install: 'Install: curl https://cursor.com/install -fsS | bash' },
      { ...agent('freebuff', 'Freebuff'), unsupported: 'Freebuff cannot chat.' },
    ];
    const { library, session, turns } = workspace({ chat_agents: () => listed, chat_handoff_preview: () => PREVIEW });
    await library.agentStore.loadAgents();
    await settled();
    const menu = [...document.querySelectorAll<HTMLOptionElement>('select[aria-label="Agent"] option')];
    expect(menu.filter((option) => option.disabled).map((option) => option.textContent)).toEqual([
      'Codex — Install: npm install -g @openai/codex',
      'Cursor Agent — Install: curl https://cursor.com/install -fsS | bash',
      'Freebuff — Freebuff cannot chat.',
    ]);
    for (const name of ['acp:cursor', 'codex', 'freebuff']) {
      choose('select[aria-label="Agent"]', name, 'change');
      await settled();
      expect([session.chat.agent, document.querySelector<HTMLSelectElement>('select[aria-label="Agent"]')!.value]).toEqual(['claude', 'claude']);
    }
    choose('select[aria-label="Agent"]', 'opencode', 'change');
    const composer = document.querySelector<HTMLTextAreaElement>('textarea[aria-label="Message"]')!;
    composer.value = 'Fix the build';
    key(composer, 'Enter');
    await settled();
    expect(turns.map((turn) => turn.agent)).toEqual(['opencode']);
    document.querySelector<HTMLButtonElement>('[data-handoff=open]')!.click();
    await settled();
    // The agents a handoff document can name, but the chat's own.
    expect([...document.querySelectorAll('[data-handoff=target] option')].map((option) => option.textContent)).toEqual(['Choose an agent', 'Claude Code']);
  });
});

describe('the sidebar chats', () => {
  async function list(running: boolean) {
    const saved = chatOf({ id: 'c1', title: 'Parser' });
    const { call, calls } = program({
      simple_chats_load: () => ({ chats: [entryOf(saved)], quarantined: [] }),
      simple_chat_load: () => ({ chat: chatFile(saved), quarantined: null }),
    });
    const transport: ChatTransport = { send: () => new Promise(() => undefined), stop: async () => undefined };
    const library = new ChatLibrary({ call, transport, newId: () => 'n1', now: () => 1, profile: () => null, selectedProfile: () => null });
    await library.load();
    const layout = new PaneLayout(memoryStore());
    layout.show('c1');
    if (running) void (await library.opened('c1'))?.send('go');
    const chats = new ChatList(library, layout, () => undefined, () => undefined);
    document.body.replaceChildren(chats.element);
    await settled();
    return { chats, calls, layout, library };
  }
  const button = (selector: string) => document.querySelector<HTMLButtonElement>(selector);

  it('deletes a chat once the deletion is confirmed, and the pane that showed it empties', async () => {
    const { calls, layout, library } = await list(false);
    button('[data-chat-delete=ask]')?.click();
    expect(document.body.textContent).toContain('Delete “Parser”?');
    expect(calls.filter(([cmd]) => cmd === 'simple_chat_delete')).toEqual([]);
    button('[data-chat-delete=confirm]')?.click();
    await settled();
    expect(calls.filter(([cmd]) => cmd === 'simple_chat_delete')).toEqual([['simple_chat_delete', { id: 'c1' }]]);
    expect(library.recent).toEqual([]);
    expect(layout.state.chats).toEqual([null]);
    expect(document.querySelector('.sidebar-chat')).toBeNull();
  });

  it('cancels, and never offers to delete a chat whose agent runs', async () => {
    const idle = await list(false);
    button('[data-chat-delete=ask]')?.click();
    [...document.querySelectorAll('button')].find((b) => b.textContent === 'Cancel')?.click();
    expect(document.querySelector('.sidebar-chat')?.textContent).toBe('Parser');
    expect(idle.calls.filter(([cmd]) => cmd === 'simple_chat_delete')).toEqual([]);

    await list(true);
    expect(button('[data-chat-delete=ask]')?.disabled).toBe(true);
  });
});

// A program that keeps the saved chats and the unsent messages from one
// start of the window to the next.
function keeper(chats: Chat[]) {
  const files = new Map(chats.map((chat) => [chat.id, chatFile(chat)]));
  const drafts: Record<string, string> = {};
  const answers: Record<string, (args: Record<string, unknown>) => unknown> = {
    simple_chats_load: () => ({ chats: [...files.values()].map((file) => entryOf(readChat(file)!)), quarantined: [] }),
    simple_chat_load: (args) => ({ chat: files.get(String(args.id)) ?? null, quarantined: null }),
    simple_chat_save: (args) => void files.set(String((args.chat as Chat).id), args.chat as ReturnType<typeof chatFile>),
    chat_drafts_load: () => ({ drafts: { ...drafts } }),
    chat_draft_save: (args) => {
      if (args.text === '') delete drafts[String(args.id)];
      else drafts[String(args.id)] = String(args.text);
    },
  };
  return { files, drafts, answers };
}

// A start of the window: the saved chats listed, no chat shown yet.
async function started(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const { call, calls } = program(answers);
  const turns: ChatTurn[] = [];
  const transport: ChatTransport = { send: async (turn) => void turns.push(turn), stop: async () => undefined };
  const library = new ChatLibrary({ call, transport, newId: () => 'n1', now: () => 2, profile: () => null, selectedProfile: () => null, rest: 0 });
  await library.load();
  const layout = new PaneLayout(memoryStore());
  const view = new ChatWorkspace({
    library,
    layout,
    approvals: new Approvals({ call, listen: async () => () => undefined }),
    profiles: new ClaudeProfiles(memoryStore(), call),
    prefs: new Preferences(memoryStore()),
    call,
    projectFolder: () => null,
  });
  document.body.replaceChildren(view.element);
  return { library, layout, calls, turns };
}

const composer = () => document.querySelector<HTMLTextAreaElement>('textarea[aria-label="Message"]')!;

function type(text: string): void {
  composer().value = text;
  composer().dispatchEvent(new Event('input'));
}

describe('an unsent message', () => {
  it('stays with the chat it was typed in, is never sent to the chat shown next, and comes back after a restart', async () => {
    const disk = keeper([chatOf({ id: 'a', title: 'Parser', agent: 'claude' }), chatOf({ id: 'b', title: 'Docs', agent: 'opencode' })]);
    const first = await started(disk.answers);
    first.layout.show('a');
    await settled();
    type('Second draft');
    first.layout.show('b');
    await settled();
    expect(composer().value).toBe('');
    key(composer(), 'Enter');
    await settled();
    expect(first.turns).toEqual([]);
    expect(first.calls.filter(([cmd]) => cmd === 'simple_chat_save')).toEqual([]);
    first.layout.show('a');
    await settled();
    expect(composer().value).toBe('Second draft');
    expect(disk.drafts).toEqual({ a: 'Second draft' });

    const second = await started(disk.answers);
    second.layout.show('a');
    await settled();
    expect(composer().value).toBe('Second draft');
    key(composer(), 'Enter');
    await settled();
    expect(second.turns.map((turn) => [turn.chatId, turn.agent, turn.prompt])).toEqual([['a', 'claude', 'Second draft']]);
    expect(composer().value).toBe('');
    await settled();
    expect(disk.drafts).toEqual({});
  });
});

describe('a saved chat', () => {
  it('is listed without its transcript, which is read when the chat opens; until then the chat neither runs nor is saved', async () => {
    const disk = keeper([chatOf({ id: 'a', title: 'Parser', items: [{ kind: 'user', text: 'Fix the parser' }] })]);
    let answer: (opened: unknown) => void = () => undefined;
    const { library, layout, calls, turns } = await started({ ...disk.answers, simple_chat_load: () => new Promise((resolve) => (answer = resolve)) });
    expect(library.recent.map((chat) => chat.title)).toEqual(['Parser']);
    expect(calls.map(([cmd]) => cmd)).not.toContain('simple_chat_load');

    layout.show('a');
    await settled();
    expect(document.querySelector('.chat-items')?.textContent).toBe('Reading the chat…');
    expect(document.querySelector<HTMLButtonElement>('.chat-composer button[type=submit]')!.disabled).toBe(true);
    type('go on');
    key(composer(), 'Enter');
    await library.session('a')!.save();
    expect(turns).toEqual([]);
    expect(calls.map(([cmd]) => cmd)).not.toContain('simple_chat_save');

    answer({ chat: disk.files.get('a'), quarantined: null });
    await settled();
    expect(calls.filter(([cmd]) => cmd === 'simple_chat_load')).toEqual([['simple_chat_load', { id: 'a' }]]);
    expect([...document.querySelectorAll('.chat-item')].map((item) => item.textContent)).toEqual(['Fix the parser']);
    expect(composer().value).toBe('go on');
    key(composer(), 'Enter');
    await settled();
    expect(turns.map((turn) => turn.prompt)).toEqual(['go on']);
    expect(readChat(disk.files.get('a'))?.items.map((item) => ('text' in item ? item.text : item.kind))).toEqual(['Fix the parser', 'go on']);
  });

  it('whose file could not be read says so and is never run or saved', async () => {
    const disk = keeper([chatOf({ id: 'a', title: 'Parser' })]);
    const { library, layout, calls, turns } = await started({ ...disk.answers, simple_chat_load: () => ({ chat: null, quarantined: '/chats/a.json.corrupt-1' }) });
    layout.show('a');
    await settled();
    expect(document.querySelector('.chat-items [role=alert]')?.textContent).toBe(CHAT_SET_ASIDE);
    expect(library.quarantined).toEqual(['/chats/a.json.corrupt-1']);
    const session = library.session('a')!;
    await session.send('go');
    await session.save();
    expect(turns).toEqual([]);
    expect(calls.map(([cmd]) => cmd)).not.toContain('simple_chat_save');
  });
});

describe('copying chat text', () => {
  it('copies a selection inside the transcript only, by the clipboard or else the copy command', async () => {
    const transcript = h('ol', {}, h('li', {}, 'hello from the agent'));
    const outside = h('p', {}, 'elsewhere');
    document.body.replaceChildren(transcript, outside);
    const select = (node: Node) => {
      const range = document.createRange();
      range.selectNodeContents(node);
      window.getSelection()?.removeAllRanges();
      window.getSelection()?.addRange(range);
    };
    select(transcript);
    expect(selectedIn(transcript, window.getSelection())).toBe('hello from the agent');
    select(outside);
    expect(selectedIn(transcript, window.getSelection())).toBe('');

    const written: string[] = [];
    expect(await copyText('a', { writeText: async (text) => void written.push(text) }, () => false)).toBe(true);
    expect(written).toEqual(['a']);
    let commanded = 0;
    const refused = { writeText: async () => Promise.reject(new Error('not allowed')) };
    expect(await copyText('b', refused, () => ++commanded > 0)).toBe(true);
    expect(commanded).toBe(1);
  });
});
