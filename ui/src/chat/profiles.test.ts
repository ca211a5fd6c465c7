import { describe, expect, it } from 'vitest';
import type { Call } from '../contract/call';
import { argsFrom } from './profiles_view';
import { ClaudeProfiles, PROFILES_KEY } from './profiles';

function memoryStore(initial: Record<string, string> = {}) {
  const values = new Map(Object.entries(initial));
  return { getItem: (key: string) => values.get(key) ?? null, setItem: (key: string, value: string) => void values.set(key, value), values };
}

const answering = (answer: (profile: unknown) => unknown) =>
  (async (_cmd: string, args: Record<string, unknown> = {}) => answer(args.profile)) as Call;

describe('Claude profiles', () => {
  it('keeps profiles and the chosen one across pages, and falls back when the chosen one goes', () => {
    const store = memoryStore();
    const first = new ClaudeProfiles(store, answering(() => null));
    const a = first.add();
    const b = first.add();
    first.update(b.id, { name: 'Work', configDir: '~/.claude-work', args: ['--verbose'] });
    first.select(b.id);
    const again = new ClaudeProfiles(store, answering(() => null));
    expect(again.selected).toEqual({ id: b.id, name: 'Work', executablePath: 'claude', args: ['--verbose'], configDir: '~/.claude-work' });
    again.remove(b.id);
    expect(again.selectedId).toBe(a.id);
    expect(new ClaudeProfiles(store, answering(() => null)).profiles.map((profile) => profile.name)).toEqual(['Default']);
  });

  it('reads stored profiles leniently and drops broken ones', () => {
    const store = memoryStore({
      [PROFILES_KEY]: JSON.stringify({
        profiles: [{ id: 'p', name: 'P', executablePath: '/opt/claude', args: ['a', 3], configDir: '  ' }, { id: 'q' }],
        selected: 'gone',
      }),
    });
    const profiles = new ClaudeProfiles(store, answering(() => null));
    expect(profiles.profiles).toEqual([{ id: 'p', name: 'P', executablePath: '/opt/claude', args: ['a'], configDir: null }]);
    expect(profiles.selectedId).toBe('p');
  });

  it('shows the test sentence of success and of failure', async () => {
    const store = memoryStore();
    let sent: unknown = null;
    const profiles = new ClaudeProfiles(
      store,
      answering((profile) => {
        sent = profile;
        if ((profile as { name: string }).name === 'Broken') throw 'The Broken Claude profile is not authenticated.';
        return 'The Default Claude executable and config are available, and Claude reports an authenticated account.';
      }),
    );
    const good = profiles.add();
    const bad = profiles.add();
    profiles.update(bad.id, { name: 'Broken' });
    await profiles.test(good.id);
    expect(sent).toEqual(good);
    await profiles.test(bad.id);
    expect(profiles.tests.get(good.id)).toEqual({ ok: true, text: 'The Default Claude executable and config are available, and Claude reports an authenticated account.' });
    expect(profiles.tests.get(bad.id)).toEqual({ ok: false, text: 'The Broken Claude profile is not authenticated.' });
  });

  it('takes one argument per line', () => {
    expect(argsFrom(' --verbose \n\n--model=opus\n')).toEqual(['--verbose', '--model=opus']);
  });
});
