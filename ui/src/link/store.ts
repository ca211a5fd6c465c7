// What the link keeps between runs, in the web view's key-value database
// "corvandel-link" (version 1, object store "kv"). Writes go one after
// another, each read-modify-write whole, so no two interleave.

export interface KvBackend {
  get(key: string): Promise<unknown>;
  put(key: string, value: unknown): Promise<void>;
}

export interface PairedPhone {
  id: string;
  name: string;
  fingerprint: string;
  paired_at: string;
  room: string;
  daemonKey: string;
  roomKey: string;
  deskSecret: string;
  phonePublic: string;
  hellos: number;
}

export interface McpRoom {
  room: string;
  daemonKey: string;
}

export const DEVICES_KEY = 'desk:devices';
export const MCP_KEY = 'desk:mcp';
export const NOTIFIED_KEY = 'desk:notified';
const NOTIFIED_KEEP = 500;

const PHONE_TEXT_FIELDS = ['id', 'name', 'fingerprint', 'paired_at', 'room', 'daemonKey', 'roomKey', 'deskSecret', 'phonePublic'] as const;

function isPairedPhone(value: unknown): value is PairedPhone {
  if (typeof value !== 'object' || value === null) return false;
  const fields = value as Record<string, unknown>;
  return PHONE_TEXT_FIELDS.every((key) => typeof fields[key] === 'string') && Number.isSafeInteger(fields.hellos);
}

function isMcpRoom(value: unknown): value is McpRoom {
  if (typeof value !== 'object' || value === null) return false;
  const fields = value as Record<string, unknown>;
  return typeof fields.room === 'string' && typeof fields.daemonKey === 'string';
}

function phonesOf(value: unknown): PairedPhone[] {
  return Array.isArray(value) ? value.filter(isPairedPhone) : [];
}

export class LinkStore {
  private tail: Promise<unknown> = Promise.resolve();

  constructor(private readonly backend: KvBackend) {}

  async devices(): Promise<PairedPhone[]> {
    await this.tail.catch(() => undefined);
    return phonesOf(await this.backend.get(DEVICES_KEY));
  }

  async mcpRoom(): Promise<McpRoom | null> {
    await this.tail.catch(() => undefined);
    const value = await this.backend.get(MCP_KEY);
    return isMcpRoom(value) ? value : null;
  }

  // Adds the phone, or replaces the stored one with its id.
  savePhone(phone: PairedPhone): Promise<void> {
    return this.update(DEVICES_KEY, (value) => [...phonesOf(value).filter((entry) => entry.id !== phone.id), phone]);
  }

  removePhone(id: string): Promise<void> {
    return this.update(DEVICES_KEY, (value) => phonesOf(value).filter((entry) => entry.id !== id));
  }

  saveMcpRoom(room: McpRoom): Promise<void> {
    return this.update(MCP_KEY, () => room);
  }

  // Records the ids not yet notified (the last 500 are kept); gives those.
  async markNotified(ids: readonly string[]): Promise<string[]> {
    let fresh: string[] = [];
    await this.update(NOTIFIED_KEY, (value) => {
      const known = Array.isArray(value) ? value.filter((id): id is string => typeof id === 'string') : [];
      fresh = [...new Set(ids)].filter((id) => !known.includes(id));
      return [...known, ...fresh].slice(-NOTIFIED_KEEP);
    });
    return fresh;
  }

  private update(key: string, change: (value: unknown) => unknown): Promise<void> {
    const step = this.tail.catch(() => undefined).then(async () => {
      await this.backend.put(key, change(await this.backend.get(key)));
    });
    this.tail = step;
    return step;
  }
}

export class MemoryKv implements KvBackend {
  readonly values = new Map<string, unknown>();

  async get(key: string): Promise<unknown> {
    // A copy, as the database gives.
    const value = this.values.get(key);
    return value === undefined ? undefined : structuredClone(value);
  }

  async put(key: string, value: unknown): Promise<void> {
    this.values.set(key, structuredClone(value));
  }
}

const DB_NAME = 'corvandel-link';
const DB_VERSION = 1;
const STORE_NAME = 'kv';

function settle<T>(request: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

// The web view's IndexedDB, opened on first use.
export class IndexedDbKv implements KvBackend {
  private database: Promise<IDBDatabase> | null = null;

  async get(key: string): Promise<unknown> {
    const database = await this.open();
    return settle(database.transaction(STORE_NAME, 'readonly').objectStore(STORE_NAME).get(key));
  }

  async put(key: string, value: unknown): Promise<void> {
    const database = await this.open();
    const transaction = database.transaction(STORE_NAME, 'readwrite');
    transaction.objectStore(STORE_NAME).put(value, key);
    await new Promise<void>((resolve, reject) => {
      transaction.oncomplete = () => resolve();
      transaction.onerror = () => reject(transaction.error);
      transaction.onabort = () => reject(transaction.error);
    });
  }

  private open(): Promise<IDBDatabase> {
    if (!this.database) {
      const request = indexedDB.open(DB_NAME, DB_VERSION);
      request.onupgradeneeded = () => {
        if (!request.result.objectStoreNames.contains(STORE_NAME)) request.result.createObjectStore(STORE_NAME);
      };
      this.database = settle(request);
      this.database.catch(() => (this.database = null));
    }
    return this.database;
  }
}
