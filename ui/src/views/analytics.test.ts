import { describe, expect, it } from 'vitest';
import type { Call } from '../contract/call';
import { UsageAnalytics, costText, readUsageList, totalsByProvider } from './analytics';

function event(provider: string, change: Record<string, unknown> = {}) {
  return {
    id: `${provider}-${Math.random()}`,
    projectPath: '/p',
    chatId: null,
    sessionId: 's',
    corvandelSessionId: null,
    runId: null,
    provider,
    model: null,
    profileId: null,
    occurredAtUnix: 1700000000,
    source: 'native:claude',
    parserVersion: '1',
    inputTokens: 10,
    outputTokens: 5,
    cacheReadTokens: null,
    cacheWriteTokens: 1,
    costKind: 'unknown',
    costAmountMicros: null,
    costCurrency: null,
    costSource: null,
    ...change,
  };
}

describe('usage list', () => {
  it('reads the events the store lists, absent counts as zero', () => {
    const [read] = readUsageList({ events: [event('claude')] });
    expect(read).toMatchObject({ provider: 'claude', inputTokens: 10, cacheReadTokens: 0, costAmountMicros: null });
  });

  it.each([[null], [[]], [{ events: 'x' }], [{ events: [{ provider: 'claude' }] }]])('cannot read %j', (answer) => {
    expect(() => readUsageList(answer)).toThrow('The app sent something this screen cannot read.');
  });

  it('totals per provider, most tokens first, costs kept apart by currency', () => {
    const events = readUsageList({
      events: [
        event('codex', { costKind: 'actual', costAmountMicros: 1_500_000, costCurrency: 'USD', costSource: 'log' }),
        event('claude', { inputTokens: 1000 }),
        event('codex', { costKind: 'estimated', costAmountMicros: 250_000, costCurrency: 'USD', costSource: 'table' }),
        event('codex', { costKind: 'actual', costAmountMicros: 2_000_000, costCurrency: 'EUR', costSource: 'log' }),
      ],
    });
    const [claude, codex] = totalsByProvider(events);
    expect(claude).toMatchObject({ provider: 'claude', sessions: 1, inputTokens: 1000, costMicros: {}, estimated: false });
    expect(codex).toMatchObject({ provider: 'codex', sessions: 3, inputTokens: 30, outputTokens: 15, cacheWriteTokens: 3 });
    expect(costText(codex.costMicros, codex.estimated)).toBe('≈ 1.75 USD + 2.00 EUR');
    expect(costText(claude.costMicros, claude.estimated)).toBe('—');
  });
});

// A bridge answering the usage commands from a list of events.
function usageBridge() {
  let events = [event('claude', { source: 'native:claude' })];
  const calls: Array<[string, unknown]> = [];
  const call = (async (cmd: string, args?: unknown) => {
    calls.push([cmd, args]);
    if (cmd === 'usage_analytics_list') return { events };
    if (cmd === 'usage_analytics_rescan') {
      events = [...events, event('codex')];
      return { imported: 1, paused: false };
    }
    if (cmd === 'usage_analytics_delete_imported') {
      const removed = events.length;
      events = [];
      return removed;
    }
    throw `unexpected ${cmd}`;
  }) as Call;
  return { call, calls };
}

describe('usage analytics view', () => {
  it('rescans with no excluded projects and lists again', async () => {
    const { call, calls } = usageBridge();
    const view = new UsageAnalytics(call);
    await view.refresh();
    await view.rescan();
    expect(calls.map(([cmd]) => cmd)).toEqual(['usage_analytics_list', 'usage_analytics_rescan', 'usage_analytics_list']);
    expect(calls[1][1]).toEqual({ options: { excludedProjects: [], paused: false } });
    expect(view.events.map((e) => e.provider)).toEqual(['claude', 'codex']);
    expect(view.notice).toBe('Imported 1 new session.');
  });

  it('deletes the imported usage only after it was asked for, and shows the count', async () => {
    const { call, calls } = usageBridge();
    const view = new UsageAnalytics(call);
    await view.refresh();
    view.askDelete(true);
    expect(view.confirmingDelete).toBe(true);
    await view.deleteImported();
    expect(calls.map(([cmd]) => cmd)).toEqual(['usage_analytics_list', 'usage_analytics_delete_imported', 'usage_analytics_list']);
    expect(view.confirmingDelete).toBe(false);
    expect(view.notice).toBe('Removed 1 imported row.');
    expect(view.events).toEqual([]);
  });

  it('shows a failure text unchanged and enables the controls again', async () => {
    const failing = (async () => Promise.reject('Could not open usage analytics storage: Usage analytics database must be a regular file')) as Call;
    const view = new UsageAnalytics(failing);
    await view.refresh();
    expect(view.error).toBe('Could not open usage analytics storage: Usage analytics database must be a regular file');
    expect(view.busy).toBe(false);
    expect(view.loaded).toBe(false);
  });
});
