import { describe, expect, it } from 'vitest';
import type { Call } from '../contract/call';
import { CHOOSE_PROJECT, Failover, capInput } from './failover';

type Answers = Record<string, (args: Record<string, unknown>) => unknown>;

function bridge(answers: Answers) {
  const calls: Array<[string, unknown]> = [];
  const call = (async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push([cmd, args]);
    const answer = answers[cmd];
    if (!answer) throw `unexpected ${cmd}`;
    return answer(args);
  }) as Call;
  return { call, calls };
}

const limit = { agent: 'claude', kind: 'session', resetsAtUnix: null, detectedAtUnix: 1700000000 };
const caps = { sessionCapUsd: 15, dayCapUsd: 40, pauses: true };
const answers: Answers = {
  failover_active_limits: () => [limit],
  usage_limit_forecast: () => [{ ...limit, resetsAtUnix: 1700003600 }],
  cost_cap_get: () => caps,
};

describe('failover view', () => {
  it('asks for the limits of the project, and for the caps', async () => {
    const { call, calls } = bridge(answers);
    const view = new Failover({ call, projectFolder: () => '/work/p' });
    await view.refresh();
    expect(calls).toEqual([
      ['failover_active_limits', { project: '/work/p' }],
      ['usage_limit_forecast', { cwd: '/work/p' }],
      ['cost_cap_get', {}],
    ]);
    expect(view.limits).toEqual({ value: [limit], error: null });
    expect(view.forecast.value?.[0].resetsAtUnix).toBe(1700003600);
    expect(view.caps).toEqual({ value: caps, error: null });
  });

  it('shows the caps without a project, and asks for one for the limits', async () => {
    const { call, calls } = bridge(answers);
    const view = new Failover({ call, projectFolder: () => null });
    await view.refresh();
    expect(calls.map(([cmd]) => cmd)).toEqual(['cost_cap_get']);
    expect(view.limits.error).toBe(CHOOSE_PROJECT);
    expect(view.forecast.error).toBe(CHOOSE_PROJECT);
    expect(view.caps.value).toEqual(caps);
  });

  it('keeps each part apart: a broken history leaves the caps shown', async () => {
    const broken = 'corrupt limit history at /work/p/.corvandel/limit-history.json';
    const { call } = bridge({
      ...answers,
      failover_active_limits: () => Promise.reject(broken),
      usage_limit_forecast: () => [{ agent: 'claude' }],
    });
    const view = new Failover({ call, projectFolder: () => '/work/p' });
    await view.refresh();
    expect(view.limits).toEqual({ value: null, error: broken });
    expect(view.forecast.error).toBe('The app sent something this screen cannot read.');
    expect(view.caps.value).toEqual(caps);
  });

  it('saves the caps given, an empty field sent as none, and keeps the shown caps when refused', async () => {
    const { call, calls } = bridge({
      ...answers,
      cost_cap_set: ({ session, day }) => {
        if (session === 0) return Promise.reject('cap must be greater than $0');
        return { sessionCapUsd: session ?? 15, dayCapUsd: day ?? 40, pauses: true };
      },
    });
    const view = new Failover({ call, projectFolder: () => null });
    await view.refresh();
    await view.saveCaps(capInput(''), capInput('25'));
    expect(calls[calls.length - 1]).toEqual(['cost_cap_set', { session: null, day: 25 }]);
    expect(view.caps).toEqual({ value: { sessionCapUsd: 15, dayCapUsd: 25, pauses: true }, error: null });
    expect(view.capsSaved).toBe(true);
    await view.saveCaps(capInput('0'), capInput('1000000'));
    expect(view.caps).toEqual({ value: { sessionCapUsd: 15, dayCapUsd: 25, pauses: true }, error: 'cap must be greater than $0' });
    expect(view.capsSaved).toBe(false);
    expect(view.savingCaps).toBe(false);
  });

  it.each([
    ['', null],
    ['  ', null],
    ['12.5', 12.5],
    [' 7 ', 7],
  ])('cap field %j reads %j', (text, value) => {
    expect(capInput(text)).toBe(value);
  });
});
