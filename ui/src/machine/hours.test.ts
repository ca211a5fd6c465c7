import { describe, expect, it } from 'vitest';
import { hoursText, readUsage } from './hours';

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
});
