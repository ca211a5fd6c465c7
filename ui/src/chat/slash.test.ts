import { describe, expect, it } from 'vitest';
import { UNREADABLE_ANSWER, type Call } from '../contract/call';
import { matchingEntries, promptWith, SlashMenu, slashQuery, type SlashEntry } from './slash';
import type { AgentPlace } from './events';

const entry = (name: string, kind: SlashEntry['kind'] = 'command'): SlashEntry => ({ name, description: `about ${name}`, kind });
const catalogue = [entry('Alpha'), entry('commit'), entry('deploy', 'skill'), entry('review'), entry('precommit')];
const claude: AgentPlace = { agent: 'claude', cwd: '/p', claudeProfile: null };

describe('slashQuery', () => {
  it.each([
    ['/', ''],
    ['/com', 'com'],
    ['/com ', null],
    ['/commit the files', null],
    [' /com', null],
    ['com', null],
    ['', null],
    ['a\n/com', null],
  ])('%j gives %j', (prompt, query) => {
    expect(slashQuery(prompt)).toBe(query);
  });
});

describe('matchingEntries', () => {
  it.each([
    ['', ['Alpha', 'commit', 'deploy', 'review', 'precommit']],
    ['com', ['commit', 'precommit']],
    ['COMM', ['commit', 'precommit']],
    ['al', ['Alpha']],
    ['e', ['deploy', 'review', 'precommit']],
    ['r', ['review', 'precommit']],
    ['zz', []],
  ])('%j keeps %j', (query, names) => {
    expect(matchingEntries(catalogue, query).map((found) => found.name)).toEqual(names);
  });

  it('puts names that begin with the query before names that only hold it', () => {
    expect(matchingEntries([entry('precommit'), entry('commit')], 'commit').map((found) => found.name)).toEqual(['commit', 'precommit']);
  });
});

function menu(answers: Array<() => Promise<unknown>>) {
  const asked: unknown[] = [];
  const call = ((cmd: string, args: unknown) => {
    asked.push([cmd, args]);
    const answer = answers.shift();
    return answer ? answer() : Promise.resolve([]);
  }) as Call;
  return { slash: new SlashMenu(call), asked };
}

async function settled(): Promise<void> {
  await new Promise((resolve) => setTimeout(resolve, 0));
}

describe('SlashMenu', () => {
  it('reads the catalogue when a slash starts the prompt and narrows it as the user types', async () => {
    const { slash, asked } = menu([async () => catalogue]);
    slash.follow('/', claude);
    await settled();
    expect(asked).toEqual([['chat_slash_catalog', { cwd: '/p', claudeProfile: null }]]);
    expect(slash.entries).toHaveLength(5);
    slash.follow('/rev', claude);
    expect(slash.entries.map((found) => found.name)).toEqual(['review']);
    expect(slash.chosen()?.name).toBe('review');
    expect(promptWith(slash.chosen()!)).toBe('/review ');
    expect(asked).toHaveLength(1);
  });

  it('moves the choice round the list and starts again at the top when the query changes', async () => {
    const { slash } = menu([async () => catalogue]);
    slash.follow('/com', claude);
    await settled();
    slash.move(1);
    expect(slash.chosen()?.name).toBe('precommit');
    slash.move(1);
    expect(slash.chosen()?.name).toBe('commit');
    slash.move(-1);
    expect(slash.chosen()?.name).toBe('precommit');
    slash.follow('/comm', claude);
    expect(slash.chosen()?.name).toBe('commit');
  });

  it('offers nothing to agents other than Claude, and closes once the prompt is more than a name', async () => {
    const { slash, asked } = menu([async () => catalogue]);
    slash.follow('/', { ...claude, agent: 'codex' });
    expect(slash.open).toBe(false);
    expect(asked).toEqual([]);
    slash.follow('/', claude);
    await settled();
    expect(slash.open).toBe(true);
    slash.follow('/review now', claude);
    expect(slash.open).toBe(false);
    expect(slash.chosen()).toBeNull();
  });

  it('reads the catalogue again each time the menu opens, and for another project', async () => {
    const { slash, asked } = menu([async () => [entry('one')], async () => [entry('two')], async () => [entry('three')]]);
    slash.follow('/', claude);
    await settled();
    slash.follow('', claude);
    slash.follow('/', claude);
    await settled();
    expect(slash.entries.map((found) => found.name)).toEqual(['two']);
    slash.follow('/t', { ...claude, cwd: '/q' });
    await settled();
    expect(slash.entries.map((found) => found.name)).toEqual(['three']);
    expect(asked).toHaveLength(3);
  });

  it('drops the answer of a menu that closed before it came', async () => {
    let answer: (value: unknown) => void = () => undefined;
    const { slash } = menu([() => new Promise((resolve) => (answer = resolve))]);
    slash.follow('/', claude);
    slash.follow('hello', claude);
    answer([entry('late')]);
    await settled();
    expect(slash.entries).toEqual([]);
    expect(slash.open).toBe(false);
  });

  it('shows a refusal and an unreadable answer as the menu error', async () => {
    const { slash } = menu([async () => Promise.reject(new Error('profile folder is missing')), async () => [{ name: 'x' }]]);
    slash.follow('/', claude);
    await settled();
    expect(slash.error).toContain('profile folder is missing');
    expect(slash.open).toBe(true);
    slash.follow('', claude);
    slash.follow('/', claude);
    await settled();
    expect(slash.error).toBe(UNREADABLE_ANSWER);
  });
});
