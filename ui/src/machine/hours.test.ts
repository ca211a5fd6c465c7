// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { KNOWN_AGENTS } from '../testing/agents';
import type { MachineEvent } from './client';
import { HoursView, hoursText, readUsage } from './hours';

describe('machine hours', () => {
  it('reads the snapshot and tolerates missing numbers', () => {
    const usage = readUsage({
      plan: 'solo',
      includedHours: 50,
      overagePerHour: null,
      byok: true,
      activeSeconds: 7200,
      idleSeconds: 60,
      usedHours: 2,
      leftHours: 48,
      byProject: [{ name: '', activeSeconds: 7200, idleSeconds: 60 }],
      byAgent: [{ name: 'codex', activeSeconds: 'x' }],
    });
    expect(usage).toMatchObject({ plan: 'solo', includedHours: 50, usedHours: 2, leftHours: 48 });
    expect(usage.byProject).toEqual([{ name: '', activeSeconds: 7200, idleSeconds: 60 }]);
    expect(usage.byAgent).toEqual([{ name: 'codex', activeSeconds: 0, idleSeconds: 0 }]);
    expect(() => readUsage('nope')).toThrow('cannot read');
  });

  it.each([
    [0, '0:00'],
    [59, '0:00'],
    [3900, '1:05'],
    [446_340, '123:59'],
    [-5, '0:00'],
  ])('%i seconds read %s', (seconds, text) => {
    expect(hoursText(seconds)).toBe(text);
  });

  it("shows each agent's hours by the agent's name, one the window does not know by its id", async () => {
    const slice = (name: string) => ({ name, activeSeconds: 3600, idleSeconds: 0 });
    const usage = { plan: 'solo', includedHours: 50, usedHours: 3, leftHours: 47, activeSeconds: 10800, idleSeconds: 0, byProject: [], byAgent: ['claude', 'grok', ''].map(slice) };
    const view = new HoursView(async () => usage, KNOWN_AGENTS);
    await view.open();
    const agents = view.element.querySelectorAll('.hours-table')[1];
    expect([...agents.querySelectorAll('tbody tr td:first-child')].map((cell) => cell.textContent)).toEqual(['Claude Code', 'grok', 'No agent']);
  });

  it.each([
    ['no hours recorded and no session', { activeSeconds: 0, idleSeconds: 0 }, [], false],
    ['hours recorded before', { activeSeconds: 0, idleSeconds: 60 }, [], true],
    ['a session coming up', { activeSeconds: 0, idleSeconds: 0 }, [{ kind: 'session', state: 'up' }], true],
    ['only a session going down', { activeSeconds: 0, idleSeconds: 0 }, [{ kind: 'session', state: 'down' }, { kind: 'meter' }], false],
    ['no hours store', null, [], false],
  ])('is offered after %s', async (_, usage, events, offered) => {
    const view = new HoursView(async () => (usage === null ? Promise.reject('Machine hours storage is not open') : { plan: 'solo', ...usage }), KNOWN_AGENTS);
    let listener: (event: MachineEvent) => void = () => undefined;
    let found = 0;
    await view.watch({ onEvent: (heard) => ((listener = heard), () => true) }, () => found++);
    for (const event of events) listener(event);
    expect([view.hasSession, found]).toEqual([offered, offered ? 1 : 0]);
    listener({ kind: 'session', state: 'up' });
    expect([view.hasSession, found]).toEqual([true, 1]);
  });
});
