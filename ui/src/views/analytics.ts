// Usage analytics: the token usage imported from the agents' own logs,
// totalled per provider, with a rescan of the logs and the removal of
// everything the import wrote.
import { errorText } from '../bridge';
import { agentName, type ChatAgent } from '../chat/agents';
import { h } from '../dom';
import { UNREADABLE_ANSWER, type Call } from '../contract/call';
import { fieldsOf, listOf, numberOr, Observable, textOr, timeText } from './observable';
import { present } from './parts';
import { button, card, cells, dataTable, emptyState, inlineError, progress, section, statusLine, toolbar } from '../kit';
import { RefreshCw, TrendingUp, Trash2 } from '../kit/icons';

export interface UsageEvent {
  id: string;
  projectPath: string;
  provider: string;
  model: string | null;
  occurredAtUnix: number;
  inputTokens: number;
  outputTokens: number;
  cacheReadTokens: number;
  cacheWriteTokens: number;
  costKind: 'actual' | 'estimated' | 'unknown';
  costAmountMicros: number | null;
  costCurrency: string | null;
}

export interface ProviderTotal {
  provider: string;
  sessions: number;
  inputTokens: number;
  outputTokens: number;
  cacheReadTokens: number;
  cacheWriteTokens: number;
  // Known costs by currency, in millionths; estimated ones included.
  costMicros: Record<string, number>;
  estimated: boolean;
}

function readEvent(value: unknown): UsageEvent | null {
  const fields = fieldsOf(value);
  if (!fields) return null;
  const id = textOr(fields.id, null);
  const provider = textOr(fields.provider, null);
  const occurredAtUnix = numberOr(fields.occurredAtUnix, null);
  if (id === null || provider === null || occurredAtUnix === null) return null;
  const costKind = fields.costKind === 'actual' || fields.costKind === 'estimated' ? fields.costKind : 'unknown';
  return {
    id,
    projectPath: textOr(fields.projectPath, ''),
    provider,
    model: textOr(fields.model, null),
    occurredAtUnix,
    inputTokens: numberOr(fields.inputTokens, 0),
    outputTokens: numberOr(fields.outputTokens, 0),
    cacheReadTokens: numberOr(fields.cacheReadTokens, 0),
    cacheWriteTokens: numberOr(fields.cacheWriteTokens, 0),
    costKind,
    costAmountMicros: costKind === 'unknown' ? null : numberOr(fields.costAmountMicros, null),
    costCurrency: costKind === 'unknown' ? null : textOr(fields.costCurrency, null),
  };
}

function readCosts(value: unknown): Record<string, number> | null {
  const fields = fieldsOf(value);
  if (!fields) return null;
  const costs: Record<string, number> = {};
  for (const [currency, micros] of Object.entries(fields)) {
    const amount = numberOr(micros, null);
    if (amount === null) return null;
    costs[currency] = amount;
  }
  return costs;
}

function readTotal(value: unknown): ProviderTotal | null {
  const fields = fieldsOf(value);
  const provider = textOr(fields?.provider, null);
  const costMicros = readCosts(fields?.costMicros);
  if (!fields || provider === null || costMicros === null) return null;
  return {
    provider,
    sessions: numberOr(fields.sessions, 0),
    inputTokens: numberOr(fields.inputTokens, 0),
    outputTokens: numberOr(fields.outputTokens, 0),
    cacheReadTokens: numberOr(fields.cacheReadTokens, 0),
    cacheWriteTokens: numberOr(fields.cacheWriteTokens, 0),
    costMicros,
    estimated: fields.estimated === true,
  };
}

export interface UsagePage {
  events: UsageEvent[];
  totals: ProviderTotal[];
}

// The newest events and every provider's totals, providers with the most
// tokens first.
export function readUsagePage(answer: unknown): UsagePage {
  const fields = fieldsOf(answer);
  const tokens = (total: ProviderTotal) => total.inputTokens + total.outputTokens + total.cacheReadTokens + total.cacheWriteTokens;
  return {
    events: listOf(fields?.events, readEvent),
    totals: listOf(fields?.totals, readTotal).sort((a, b) => tokens(b) - tokens(a)),
  };
}

export function costText(costMicros: Record<string, number>, estimated: boolean): string {
  const parts = Object.entries(costMicros).map(([currency, micros]) => `${(micros / 1e6).toFixed(2)} ${currency}`);
  if (parts.length === 0) return '—';
  return (estimated ? '≈ ' : '') + parts.join(' + ');
}

// The rows of "Latest sessions": the page the view asks for.
const RECENT_ROWS = 50;

export class UsageAnalytics extends Observable {
  // The newest events, newest first, and every provider's totals.
  events: UsageEvent[] = [];
  totals: ProviderTotal[] = [];
  loaded = false;
  busy = false;
  error: string | null = null;
  // What the last rescan or removal did.
  notice: string | null = null;
  confirmingDelete = false;

  constructor(private readonly call: Call) {
    super();
  }

  async refresh(): Promise<void> {
    await this.run(async () => {
      await this.list();
      this.loaded = true;
    });
  }

  async rescan(): Promise<void> {
    await this.run(async () => {
      const report = fieldsOf(await this.call('usage_analytics_rescan', { options: { excludedProjects: [], paused: false } }));
      const imported = numberOr(report?.imported, null);
      if (imported === null) throw new Error(UNREADABLE_ANSWER);
      this.notice = imported === 1 ? 'Imported 1 new session.' : `Imported ${imported} new sessions.`;
      await this.list();
    });
  }

  askDelete(asking: boolean): void {
    this.confirmingDelete = asking;
    this.changed();
  }

  async deleteImported(): Promise<void> {
    this.confirmingDelete = false;
    await this.run(async () => {
      const removed = numberOr(await this.call('usage_analytics_delete_imported'), null);
      if (removed === null) throw new Error(UNREADABLE_ANSWER);
      this.notice = removed === 1 ? 'Removed 1 imported row.' : `Removed ${removed} imported rows.`;
      await this.list();
    });
  }

  private async list(): Promise<void> {
    const page = readUsagePage(await this.call('usage_analytics_list', { limit: RECENT_ROWS }));
    this.events = page.events;
    this.totals = page.totals;
  }

  // One command at a time; a failure shows its text and enables the controls again.
  private async run(work: () => Promise<void>): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.error = null;
    this.notice = null;
    this.changed();
    try {
      await work();
    } catch (error) {
      this.error = errorText(error);
    } finally {
      this.busy = false;
      this.changed();
    }
  }
}

const count = (value: number) => value.toLocaleString();

function eventCost(event: UsageEvent): string {
  const known = event.costCurrency !== null && event.costAmountMicros !== null;
  return costText(known ? { [event.costCurrency as string]: event.costAmountMicros as number } : {}, event.costKind === 'estimated');
}

// The page of the "analytics" category, its agents named as `agents` names them.
export function analyticsPage(model: UsageAnalytics, agents: readonly ChatAgent[]): Node[] {
  const name = (provider: string) => agentName(agents, provider);
  const confirmDelete =
    model.confirmingDelete &&
    card(
      { class: 'card-danger', attrs: { role: 'alertdialog', 'aria-label': 'Delete all imported usage?' } },
      h('p', {}, 'Delete all imported usage? Rescanning reads it again from the agents’ logs.'),
      toolbar(
        button('Delete', () => void model.deleteImported(), { variant: 'danger', icon: Trash2, disabled: model.busy }),
        button('Cancel', () => model.askDelete(false), { variant: 'ghost' }),
      ),
    );
  const totals = model.totals.map((total) =>
    cells(
      name(total.provider),
      count(total.sessions),
      count(total.inputTokens),
      count(total.outputTokens),
      count(total.cacheReadTokens + total.cacheWriteTokens),
      costText(total.costMicros, total.estimated),
    ),
  );
  const latest = model.events.map((event) =>
    cells(
      timeText(event.occurredAtUnix),
      event.model ? `${name(event.provider)} · ${event.model}` : name(event.provider),
      event.projectPath,
      count(event.inputTokens + event.outputTokens),
      eventCost(event),
    ),
  );
  const rescan = () => void model.rescan();
  return present(
    section(
      {
        title: 'Usage by agent',
        description: 'Tokens and cost read from the logs your agents keep on this computer.',
        actions: [
          button("Rescan agents' logs", rescan, { icon: RefreshCw, busy: model.busy && model.loaded }),
          !model.confirmingDelete && button('Delete imported usage', () => model.askDelete(true), { variant: 'ghost', icon: Trash2, disabled: model.busy }),
        ],
      },
      confirmDelete,
      inlineError(model.error),
      model.notice !== null && statusLine(model.notice, { tone: 'success' }),
      model.busy && progress(model.loaded ? 'Reading the agents’ logs…' : 'Loading…'),
      model.loaded &&
        model.events.length === 0 &&
        emptyState({ icon: TrendingUp, text: "No usage imported yet. Rescan to read the agents' logs.", action: button('Rescan now', rescan, { variant: 'primary', icon: RefreshCw, disabled: model.busy }) }),
      totals.length > 0 && dataTable(['Provider', 'Sessions', 'Input', 'Output', 'Cache', 'Cost'], totals),
    ),
    latest.length > 0 && section('Latest sessions', dataTable(['When', 'Agent', 'Project', 'Tokens', 'Cost'], latest)),
  );
}
