// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import type { Call } from './contract/call';
import type { EngineReply } from './engine/client';
import type { KeyValueStore } from './prefs';
import { CHOSEN_PROJECT_KEY, ProjectList, chosenProject, listedProjects, type ListedProject } from './projects';

const alpha: ListedProject = { id: 'p1', name: 'alpha', path: '/work/alpha' };
const beta: ListedProject = { id: 'p2', name: 'beta', path: '/work/beta' };

function memoryStore(items: Record<string, string> = {}): KeyValueStore & { items: Record<string, string> } {
  return { items, getItem: (key) => items[key] ?? null, setItem: (key, value) => void (items[key] = value) };
}

function setup(reply: () => Promise<EngineReply>, stored: Record<string, string> = {}, refuse: string[] = []) {
  const steps: string[] = [];
  const store = memoryStore(stored);
  let list: ProjectList | null = null;
  const call = (async (cmd: string, args: { path: string }) => {
    steps.push(`${cmd} ${args.path} (folder ${list?.folder() ?? 'none'})`);
    if (refuse.includes(args.path)) throw 'not a folder';
    return null;
  }) as unknown as Call;
  const engine = {
    engineStart: async () => void steps.push('engine_start'),
    engineRequest: async (method: string, path: string) => {
      steps.push(`${method} ${path}`);
      return reply();
    },
  };
  list = new ProjectList({ engine, call, store });
  return { list, steps, store };
}

const listing = (body: unknown) => async (): Promise<EngineReply> => ({ status: 200, body });

describe('the chosen project', () => {
  it.each([
    ['the stored project while still listed', [alpha, beta], 'p2', beta],
    ['the first when the stored one is gone', [alpha, beta], 'gone', alpha],
    ['the first when none is stored', [alpha, beta], null, alpha],
    ['none when nothing is listed', [], 'p1', null],
  ])('%s', (_, projects, stored, expected) => {
    expect(chosenProject(projects, stored)).toEqual(expected);
  });

  it('reads only entries with an id and a path, naming nameless ones after their folder', () => {
    const body = {
      projects: [
        { id: 'p1', name: 'alpha', path: '/work/alpha', last_opened: 'x' },
        { id: 'p3', path: '/work/gamma/' },
        { id: '', path: '/work/none' },
        { id: 'p4', name: 'no path' },
        'junk',
      ],
    };
    expect(listedProjects(body)).toEqual([alpha, { id: 'p3', name: 'gamma', path: '/work/gamma/' }]);
  });
});

describe('the sidebar projects', () => {
  it('starts the engine, lists the projects and moves the window before the choice is visible', async () => {
    const { list, steps, store } = setup(listing({ projects: [alpha, beta] }), { [CHOSEN_PROJECT_KEY]: 'p2' });
    let changes = 0;
    list.onChange(() => (changes += 1));
    await list.load();
    expect(steps).toEqual(['engine_start', 'GET /v0/projects', 'set_workspace_root /work/beta (folder none)']);
    expect(list.folder()).toBe('/work/beta');
    expect(changes).toBe(1);
    const buttons = [...list.element.querySelectorAll('button')];
    expect(buttons.map((button) => button.textContent)).toEqual(['alpha', 'beta']);
    expect(buttons[1].getAttribute('aria-current')).toBe('true');

    buttons[0].click();
    await new Promise((resolve) => setTimeout(resolve));
    expect(steps.at(-1)).toBe('set_workspace_root /work/alpha (folder /work/beta)');
    expect(list.folder()).toBe('/work/alpha');
    expect(store.items[CHOSEN_PROJECT_KEY]).toBe('p1');
    expect(changes).toBe(2);
  });

  it('keeps the current project when the window cannot move', async () => {
    const { list, store } = setup(listing({ projects: [alpha, beta] }), {}, ['/work/beta']);
    await list.load();
    await list.choose(beta);
    expect(list.folder()).toBe('/work/alpha');
    expect(store.items[CHOSEN_PROJECT_KEY]).toBe('p1');
    expect(list.element.textContent).toContain('Could not open beta: not a folder');
  });

  it.each([
    ['an unreachable engine', () => Promise.reject(new Error('engine unreachable')), 'engine unreachable'],
    ['a failing answer', () => Promise.resolve({ status: 500, body: null }), 'status 500'],
  ])('leaves no project and a readable hint after %s', async (_, reply, detail) => {
    const { list, steps } = setup(reply, { [CHOSEN_PROJECT_KEY]: 'p1' });
    await list.load();
    expect(list.folder()).toBeNull();
    expect(steps.some((step) => step.startsWith('set_workspace_root'))).toBe(false);
    const hint = list.element.querySelector('[role="status"]')?.textContent ?? '';
    expect(hint).toContain('The local engine did not list the projects');
    expect(hint).toContain(detail);
  });
});
