// The skills and instructions catalogue as its commands answer it.
import { UNREADABLE_ANSWER } from '../contract/call';
import { fieldsOf, listOf, readOrFail } from '../views/observable';
import type { SkillReference } from '../workflows/tasks';

export type Kind = 'skill' | 'rule';
export type Scope = 'project' | 'inherited' | 'user' | 'plugin cache' | 'plugin package';

export interface CatalogItem {
  id: string;
  kind: Kind;
  name: string;
  description: string;
  path: string;
  scope: Scope;
  origin: string;
  providers: string[];
  compatibility: string;
  diagnostic: string | null;
  readOnly: string | null;
  duplicate: boolean;
}

export interface Inventory {
  items: CatalogItem[];
  warnings: string[];
}

export interface CatalogDocument {
  item: CatalogItem;
  content: string;
  resources: string[];
  resourcesTruncated: boolean;
}

// The fingerprint is the program's own token for the reviewed contents:
// only passed back, never read.
export interface BundleReview {
  name: string;
  files: string[];
  bytes: number;
  fingerprint: string;
}

export interface CreateRequest {
  kind: Kind;
  provider: string;
  scope: 'project' | 'user';
  name: string;
  content: string;
}

// The scopes in the order the page shows them.
export const SCOPES: readonly Scope[] = ['project', 'inherited', 'user', 'plugin cache', 'plugin package'];
// The places a new rule or skill, or an imported bundle, may go.
export const CREATE_PROVIDERS = ['claude', 'codex', 'shared', 'goose', 'agy', 'opencode', 'pi', 'copilot', 'cursor'] as const;

const isText = (value: unknown): value is string => typeof value === 'string';
const isTextList = (value: unknown): value is string[] => Array.isArray(value) && value.every(isText);
const textOrNull = (value: unknown): value is string | null => value === null || isText(value);

function readItem(value: unknown): CatalogItem | null {
  const f = fieldsOf(value);
  if (!f) return null;
  const texts = [f.id, f.kind, f.name, f.description, f.path, f.scope, f.origin, f.compatibility];
  if (!texts.every(isText) || !isTextList(f.providers) || !textOrNull(f.diagnostic) || !textOrNull(f.readOnly)) return null;
  if (typeof f.duplicate !== 'boolean' || (f.kind !== 'skill' && f.kind !== 'rule') || !SCOPES.includes(f.scope as Scope)) return null;
  return {
    id: f.id as string,
    kind: f.kind,
    name: f.name as string,
    description: f.description as string,
    path: f.path as string,
    scope: f.scope as Scope,
    origin: f.origin as string,
    providers: f.providers,
    compatibility: f.compatibility as string,
    diagnostic: f.diagnostic,
    readOnly: f.readOnly,
    duplicate: f.duplicate,
  };
}

export function readInventory(answer: unknown): Inventory {
  const f = fieldsOf(answer);
  if (!f || !isTextList(f.warnings)) throw new Error(UNREADABLE_ANSWER);
  return { items: listOf(f.items, readItem), warnings: f.warnings };
}

export function readDocument(answer: unknown): CatalogDocument {
  return readOrFail(answer, (value) => {
    const f = fieldsOf(value);
    const item = f && readItem(f.item);
    if (!f || !item || !isText(f.content) || !isTextList(f.resources) || typeof f.resourcesTruncated !== 'boolean') return null;
    return { item, content: f.content, resources: f.resources, resourcesTruncated: f.resourcesTruncated };
  });
}

export function readReview(answer: unknown): BundleReview {
  return readOrFail(answer, (value) => {
    const f = fieldsOf(value);
    if (!f || !isText(f.name) || !isTextList(f.files) || typeof f.bytes !== 'number' || !isText(f.fingerprint)) return null;
    return { name: f.name, files: f.files, bytes: f.bytes, fingerprint: f.fingerprint };
  });
}

export function readReference(answer: unknown): SkillReference {
  return readOrFail(answer, (value) => {
    const f = fieldsOf(value);
    if (!f || !isText(f.id) || !isText(f.name) || !isText(f.path)) return null;
    return { id: f.id, name: f.name, path: f.path };
  });
}

export function readPath(answer: unknown): string {
  if (!isText(answer)) throw new Error(UNREADABLE_ANSWER);
  return answer;
}

// The items of one scope, in the catalogue's order.
export function groupByScope(items: readonly CatalogItem[]): Array<[Scope, CatalogItem[]]> {
  return SCOPES.map((scope): [Scope, CatalogItem[]] => [scope, items.filter((item) => item.scope === scope)]).filter(
    ([, list]) => list.length > 0,
  );
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MiB`;
}

// The skills a task may take: those whose metadata passed.
export function attachableSkills(inventory: Inventory): CatalogItem[] {
  return inventory.items.filter((item) => item.kind === 'skill' && item.diagnostic === null);
}
