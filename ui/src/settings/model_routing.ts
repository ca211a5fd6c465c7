// Settings → Model routing: the routing dot and desktop chat use — the tier
// of work without a kind, the escalation after a failed test command, the
// tier each task kind starts at, and each agent's model per tier — read
// from the layered configuration and saved in the user's config.toml. The
// program checks the whole new file; a value it refuses comes back with
// the configuration's own message, and nothing is written.
import { errorText } from '../bridge';
import { agentName, type ChatAgent } from '../chat/agents';
import { UNREADABLE_ANSWER, type Call } from '../contract/call';
import { h } from '../dom';
import { fieldsOf, Observable, textOr } from '../views/observable';
import { present } from '../views/parts';
import { button, dataTable, inlineError, progress, section, select, statusLine, textInput, toggle, toolbar } from '../kit';
import { Save } from '../kit/icons';

export type RoutingValue = string | boolean | null;

export interface RoutingKey {
  key: string;
  kind: 'tier' | 'flag' | 'model';
  choices: string[];
  value: RoutingValue;
  defaultValue: RoutingValue;
  description: string;
  // "default", "user", "project" or "environment".
  source: string;
  location: string | null;
}

export interface RoutingView {
  userFile: string;
  keys: RoutingKey[];
}

export const TIERS = ['cheap', 'medium', 'strong'] as const;

function readValue(value: unknown): RoutingValue | undefined {
  return value === null || typeof value === 'string' || typeof value === 'boolean' ? value : undefined;
}

function readKey(value: unknown): RoutingKey | null {
  const fields = fieldsOf(value);
  const kind = fields?.kind;
  if (fields === null || typeof fields.key !== 'string' || (kind !== 'tier' && kind !== 'flag' && kind !== 'model')) return null;
  const current = readValue(fields.value);
  const fallback = readValue(fields.defaultValue);
  if (current === undefined || fallback === undefined || typeof fields.source !== 'string') return null;
  const choices = Array.isArray(fields.choices) ? fields.choices.filter((choice): choice is string => typeof choice === 'string') : [];
  return {
    key: fields.key,
    kind,
    choices,
    value: current,
    defaultValue: fallback,
    description: textOr(fields.description, ''),
    source: fields.source,
    location: textOr(fields.location, null),
  };
}

export function readRoutingView(answer: unknown): RoutingView {
  const fields = fieldsOf(answer);
  const keys = Array.isArray(fields?.keys) ? fields.keys.map(readKey) : [null];
  if (fields === null || typeof fields.userFile !== 'string' || keys.includes(null)) throw new Error(UNREADABLE_ANSWER);
  return { userFile: fields.userFile, keys: keys as RoutingKey[] };
}

export class ModelRouting extends Observable {
  view: RoutingView | null = null;
  error: string | null = null;
  saving = false;
  saved = false;
  // Values changed on the page and not saved yet, by key.
  readonly changes = new Map<string, RoutingValue>();

  constructor(
    private readonly call: Call,
    private readonly projectFolder: () => string | null,
  ) {
    super();
  }

  async refresh(): Promise<void> {
    try {
      this.view = readRoutingView(await this.call('model_routing_get', { project: this.projectFolder() }));
      this.error = null;
    } catch (error) {
      this.error = errorText(error);
    }
    this.saved = false;
    this.changed();
  }

  // The value shown for a key: the change typed on the page, else the
  // configured one.
  valueOf(key: RoutingKey): RoutingValue {
    return this.changes.has(key.key) ? (this.changes.get(key.key) as RoutingValue) : key.value;
  }

  set(key: string, value: RoutingValue): void {
    this.changes.set(key, value);
    this.saved = false;
    this.changed();
  }

  // Saves every change at once; a refusal keeps them on the page.
  async save(): Promise<void> {
    if (this.saving || this.changes.size === 0) return;
    this.saving = true;
    this.error = null;
    this.changed();
    try {
      const values = Object.fromEntries(this.changes);
      this.view = readRoutingView(await this.call('model_routing_set', { project: this.projectFolder(), values }));
      this.changes.clear();
      this.saved = true;
    } catch (error) {
      this.error = errorText(error);
    }
    this.saving = false;
    this.changed();
  }

  discard(): void {
    this.changes.clear();
    this.error = null;
    this.changed();
  }
}

// Where a value that the user's file does not decide comes from.
function sourceHint(key: RoutingKey): string | null {
  if (key.source === 'project') return `Set by this project (${key.location ?? 'its configuration'}); it wins over the value saved here.`;
  if (key.source === 'environment') return `Set by the variable ${key.location ?? ''}; it wins over the value saved here.`;
  return null;
}

function control(model: ModelRouting, key: RoutingKey): HTMLElement {
  const value = model.valueOf(key);
  const label = key.key;
  if (key.kind === 'flag') {
    return toggle(label, value === true, (checked) => model.set(key.key, checked), { attrs: { 'data-routing': key.key } });
  }
  if (key.kind === 'tier') {
    return select(
      label,
      key.choices.map((choice) => [choice, choice] as const),
      typeof value === 'string' ? value : '',
      (choice) => model.set(key.key, choice),
      { attrs: { 'data-routing': key.key } },
    );
  }
  return textInput(label, {
    value: typeof value === 'string' ? value : '',
    placeholder: typeof key.defaultValue === 'string' ? key.defaultValue : '',
    onChange: (text) => model.set(key.key, text),
    attrs: { 'data-routing': key.key },
  });
}

type Row = (label: string, hint: string | null, control: Node) => HTMLElement;

function keyRow(model: ModelRouting, key: RoutingKey, title: string, row: Row): HTMLElement {
  const hint = [key.description, sourceHint(key)].filter(Boolean).join(' ');
  return row(title, hint || null, control(model, key));
}

// Each agent's row is named as `agents` names it.
export function modelRoutingPage(model: ModelRouting, row: Row, agents: readonly ChatAgent[]): Node[] {
  const view = model.view;
  if (view === null) return present(inlineError(model.error), model.error === null && progress('Reading the routing settings…'));
  const byKey = new Map(view.keys.map((key) => [key.key, key]));
  const kinds = view.keys.filter((key) => key.key.startsWith('routing.kinds.'));
  const routed = [...new Set(view.keys.filter((key) => key.kind === 'model').map((key) => key.key.split('.')[1]))];
  const general = ['routing.default_tier', 'routing.escalate_on_gate_failure'].map((name) => byKey.get(name)).filter((key): key is RoutingKey => key !== undefined);
  const titles: Record<string, string> = { 'routing.default_tier': 'Tier of work without a kind', 'routing.escalate_on_gate_failure': 'Escalate after a failed test command' };
  const pending = model.changes.size > 0;
  return present(
    section({ title: 'Tiers', description: 'How much model a piece of work gets when nothing else says.' }, ...general.map((key) => keyRow(model, key, titles[key.key] ?? key.key, row))),
    section({ title: 'Task kinds', description: 'The tier each kind of work runs at.' }, ...kinds.map((key) => keyRow(model, key, key.key.slice('routing.kinds.'.length), row))),
    section(
      { title: 'Models', description: 'The model each agent runs at each tier; empty keeps the agent’s own default.' },
      dataTable(
        ['Agent', ...TIERS],
        routed.map((agent) =>
          h(
            'tr',
            {},
            h('td', {}, agentName(agents, agent)),
            ...TIERS.map((tier) => {
              const key = byKey.get(`routing.${agent}.${tier}`);
              return h('td', { title: key ? (sourceHint(key) ?? '') : '' }, key ? control(model, key) : '');
            }),
          ),
        ),
      ),
    ),
    inlineError(model.error),
    model.saved && statusLine('Saved.', { tone: 'success' }),
    toolbar(
      button(model.saving ? 'Saving…' : 'Save', () => void model.save(), { variant: 'primary', icon: Save, disabled: !pending || model.saving }),
      button('Discard changes', () => model.discard(), { variant: 'ghost', disabled: !pending || model.saving }),
      // Where Save writes, beside it rather than over the first heading.
      h('span', { class: 'hint', 'data-routing': 'file' }, `Saved in ${view.userFile}; the rest of that file stays as it is.`),
    ),
  );
}
