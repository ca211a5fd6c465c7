// The composer's slash menu: Claude's custom commands and skills for the
// chat's project and profile, offered while the prompt is a "/" and the
// start of a name, narrowed as the user types.
import type { Call } from '../contract/call';
import { errorText } from '../bridge';
import { fieldsOf, listOf, Observable } from '../views/observable';
import type { AgentPlace } from './events';

export interface SlashEntry {
  name: string;
  description: string;
  kind: 'command' | 'skill';
}

export function readSlashEntry(value: unknown): SlashEntry | null {
  const fields = fieldsOf(value);
  if (fields === null || typeof fields.name !== 'string' || typeof fields.description !== 'string') return null;
  if (fields.kind !== 'command' && fields.kind !== 'skill') return null;
  return { name: fields.name, description: fields.description, kind: fields.kind };
}

// The name typed so far when the prompt is "/" and a name with no space
// yet; null when the menu has nothing to offer.
export function slashQuery(prompt: string): string | null {
  const match = /^\/(\S*)$/.exec(prompt);
  return match ? match[1] : null;
}

// Names that begin with the query, then names that hold it elsewhere;
// letter case does not matter, the catalogue's order stays within each.
export function matchingEntries(entries: readonly SlashEntry[], query: string): SlashEntry[] {
  const wanted = query.toLowerCase();
  const starts: SlashEntry[] = [];
  const holds: SlashEntry[] = [];
  for (const entry of entries) {
    const name = entry.name.toLowerCase();
    if (name.startsWith(wanted)) starts.push(entry);
    else if (name.includes(wanted)) holds.push(entry);
  }
  return [...starts, ...holds];
}

// The prompt once an entry is chosen, ready for its arguments.
export function promptWith(entry: SlashEntry): string {
  return `/${entry.name} `;
}

function sourceKey(source: AgentPlace): string {
  return JSON.stringify([source.cwd, source.claudeProfile?.id ?? null]);
}

export class SlashMenu extends Observable {
  entries: SlashEntry[] = [];
  error: string | null = null;
  loading = false;
  query: string | null = null;
  selected = 0;
  private catalogue: SlashEntry[] = [];
  private loadedFor: string | null = null;
  private asked = 0;

  constructor(private readonly call: Call) {
    super();
  }

  get open(): boolean {
    return this.query !== null && (this.entries.length > 0 || this.loading || this.error !== null);
  }

  // Follows the composer. The catalogue is read afresh each time a slash
  // starts the prompt, since the user may add commands between two uses.
  follow(prompt: string, source: AgentPlace): void {
    // Only Claude keeps these files.
    const query = source.agent === 'claude' ? slashQuery(prompt) : null;
    const opening = query !== null && (this.query === null || this.loadedFor !== sourceKey(source));
    if (query === null) {
      if (this.query !== null) this.close();
      return;
    }
    const narrowed = query !== this.query;
    this.query = query;
    if (opening) void this.load(source);
    if (narrowed) this.selected = 0;
    this.entries = matchingEntries(this.catalogue, query);
    this.changed();
  }

  move(step: number): void {
    if (this.entries.length === 0) return;
    this.selected = (this.selected + step + this.entries.length) % this.entries.length;
    this.changed();
  }

  chosen(): SlashEntry | null {
    return this.entries[this.selected] ?? null;
  }

  close(): void {
    this.asked++;
    this.query = null;
    this.entries = [];
    this.catalogue = [];
    this.loadedFor = null;
    this.loading = false;
    this.error = null;
    this.selected = 0;
    this.changed();
  }

  // The newest request wins; one made for a menu since closed is dropped.
  private async load(source: AgentPlace): Promise<void> {
    const asked = ++this.asked;
    this.loadedFor = sourceKey(source);
    this.loading = true;
    this.error = null;
    try {
      const catalogue = listOf(await this.call('chat_slash_catalog', { cwd: source.cwd, claudeProfile: source.claudeProfile }), readSlashEntry);
      if (asked !== this.asked) return;
      this.catalogue = catalogue;
    } catch (error) {
      if (asked !== this.asked) return;
      this.catalogue = [];
      this.error = errorText(error);
    }
    this.loading = false;
    this.entries = this.query === null ? [] : matchingEntries(this.catalogue, this.query);
    this.selected = Math.min(this.selected, Math.max(0, this.entries.length - 1));
    this.changed();
  }
}
