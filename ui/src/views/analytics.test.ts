import { describe, expect, it } from 'vitest';
import type { Call } from '../contract/call';
import { UsageAnalytics, costText, readUsagePage } from './analytics';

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

function total(provider: string, change: Record<string, unknown> = {}) {
  return { provider, sessions: 1, inputTokens: 10, outputTokens: 5, cacheReadTokens: 0, cacheWriteTokens: 1, costMicros: {}, estimated: false, ...change };
}

describe('usage page', () => {
  it('reads the newest events and the totals, absent counts as zero', () => {
    const page = readUsagePage({ events: [event('claude')], totals: [total('claude')] });
    expect(page.events[0]).toMatchObject({ provider: 'claude', inputTokens: 10, cacheReadTokens: 0, costAmountMicros: null });
    expect(page.totals).toEqual([total('claude')]);
  });

  it.each([
    [null],
    [[]],
    [{ events: 'x', totals: [] }],
    [{ events: [{ provider: 'claude' }], totals: [] }],
    [{ events: [] }],
    [{ events: [], totals: [{ sessions: 1, costMicros: {} }] }],
    [{ events: [], totals: [total('codex', { costMicros: { USD: 'much' } })] }],
  ])('cannot read %j', (answer) => {
    expect(() => readUsagePage(answer)).toThrow('The app sent something this screen cannot read.');
  });

  it('lists providers with the most tokens first, costs kept apart by currency', () => {
    const { totals } = readUsagePage({
      events: [],
      totals: [
        total('claude', { inputTokens: 1000 }),
        total('codex', { sessions: 3, inputTokens: 30, outputTokens: 15, cacheWriteTokens: 3, costMicros: { EUR: 2_000_000, USD: 1_750_000 }, estimated: true }),
        total('grok', { inputTokens: 5000 }),
      ],
    });
    expect(totals.map((entry) => entry.provider)).toEqual(['grok', 'claude', 'codex']);
    expect(costText(totals[2].costMicros, totals[2].estimated)).toBe('≈ 2.00 EUR + 1.75 USD');
    expect(costText(totals[1].costMicros, totals[1].estimated)).toBe('—');
  });
});

// A bridge answering the usage commands from a list of events.
function usageBridge() {
  let events = [event('claude', { source: 'native:claude' })];
  const calls: Array<[string, unknown]> = [];
  const call = (async (cmd: string, args?: unknown) => {
    calls.push([cmd, args]);
    if (cmd === 'usage_analytics_list') return { events, totals: events.map((e) => total(e.provider)) };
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
    expect(calls[0][1]).toEqual({ limit: 50 });
    expect(calls[1][1]).toEqual({ options: { excludedProjects: [], paused: false } });
    expect(view.events.map((e) => e.provider)).toEqual(['claude', 'codex']);
    expect(view.totals.map((t) => t.provider)).toEqual(['claude', 'codex']);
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
    expect(view.totals).toEqual([]);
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
