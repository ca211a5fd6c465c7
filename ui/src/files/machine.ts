// What the workspace panels need of the machine client, and the shapes of
// the endpoint's file answers they read.
import { UNREADABLE_ANSWER } from '../contract/call';
import type { RequestOptions } from '../machine/client';

export interface Machine {
  request(method: string, params?: Record<string, unknown>, options?: RequestOptions): Promise<unknown>;
}

export type Fields = Record<string, unknown>;

export function fieldsOf(value: unknown): Fields {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw new Error(UNREADABLE_ANSWER);
  return value as Fields;
}

export function textOf(fields: Fields, key: string): string {
  const value = fields[key];
  if (typeof value !== 'string') throw new Error(UNREADABLE_ANSWER);
  return value;
}

export interface FileDocument {
  path: string;
  content: string;
  readOnly: string | null;
}

export function readDocument(value: unknown): FileDocument {
  const fields = fieldsOf(value);
  const readOnly = fields.readOnly;
  return {
    path: textOf(fields, 'path'),
    content: textOf(fields, 'content'),
    readOnly: typeof readOnly === 'string' && readOnly !== '' ? readOnly : null,
  };
}

export interface FileEntry {
  name: string;
  path: string;
  isDirectory: boolean;
  accessible: boolean;
}

export interface DirectoryListing {
  path: string;
  entries: FileEntry[];
  truncated: boolean;
}

export function readListing(value: unknown): DirectoryListing {
  const fields = fieldsOf(value);
  const entries = Array.isArray(fields.entries) ? fields.entries : [];
  return {
    path: textOf(fields, 'path'),
    entries: entries.map((entry) => {
      const item = fieldsOf(entry);
      return {
        name: textOf(item, 'name'),
        path: textOf(item, 'path'),
        isDirectory: item.isDirectory === true,
        accessible: item.accessible !== false,
      };
    }),
    truncated: fields.truncated === true,
  };
}

export interface SearchMatch {
  path: string;
  line: number | null;
  column: number | null;
  text: string;
}

export interface SearchResults {
  matches: SearchMatch[];
  truncated: boolean;
}

export function readSearch(value: unknown): SearchResults {
  const fields = fieldsOf(value);
  const matches = Array.isArray(fields.matches) ? fields.matches : [];
  const numberOrNull = (item: Fields, key: string) => (typeof item[key] === 'number' ? (item[key] as number) : null);
  return {
    matches: matches.map((match) => {
      const item = fieldsOf(match);
      return {
        path: textOf(item, 'path'),
        line: numberOrNull(item, 'line'),
        column: numberOrNull(item, 'column'),
        text: typeof item.text === 'string' ? item.text : '',
      };
    }),
    truncated: fields.truncated === true,
  };
}

// The folder a project-relative path lies in ("" for the project itself),
// and the path of a name inside a folder.
export function parentOf(path: string): string {
  const slash = path.lastIndexOf('/');
  return slash < 0 ? '' : path.slice(0, slash);
}

export function joinPath(folder: string, name: string): string {
  return folder === '' ? name : `${folder}/${name}`;
}
