// The editor's draft of one registry server, and the server record built
// from it. A secret typed into the draft goes to the secret store under a
// variable name; the server keeps only a reference to that variable, after
// the header's prefix ("Bearer ${NAME}"), which each agent expands itself.
import type { Preset, Server, StringMap, Transport } from './records';

export type Place = 'env' | 'header';

// One environment variable or header. A plain row writes `value`; a secret
// row writes `prefix` + "${" + `reference` + "}" and holds the secret typed
// for it only until it is sent to the store.
export interface Row {
  key: string;
  value: string;
  secret: boolean;
  prefix: string;
  reference: string;
  typed: string;
  // What the user is asked for, from a preset.
  label: string;
}

export interface Draft {
  name: string;
  transport: 'stdio' | 'http';
  // The program, read as a shell reads it: a whole command line pasted here
  // gives the program and the first arguments.
  command: string;
  // The arguments as a shell reads them: words split at white space, a
  // quoted part kept whole.
  args: string;
  env: Row[];
  url: string;
  headers: Row[];
  targets: string[];
  // The preset the draft started from; it names the proposed variables.
  preset: string | null;
}

export interface SecretToSend {
  name: string;
  value: string;
}

const SECRET_MARKERS = ['TOKEN', 'SECRET', 'PASSWORD', 'PASSWD', 'CREDENTIAL', 'API_KEY', 'APIKEY', 'PRIVATE_KEY', 'DSN'];
const SECRET_HEADERS = ['authorization', 'proxy-authorization', 'cookie'];
const BEARER = 'Bearer ';

// A name the program takes for a secret's variable: a capital letter, then
// capitals, digits and "_".
export function isVariableName(name: string): boolean {
  return /^[A-Z][A-Z0-9_]*$/.test(name);
}

// A variable whose name says it holds a secret, as the program judges it.
export function looksSecret(name: string): boolean {
  const upper = name.toUpperCase();
  return SECRET_MARKERS.some((marker) => upper.includes(marker));
}

function isSecretHeader(name: string): boolean {
  return SECRET_HEADERS.includes(name.toLowerCase());
}

function isReference(value: string): boolean {
  return value.includes('${') || value.includes('{env:');
}

// "Bearer ${NAME}" → prefix "Bearer ", name NAME.
export function referenceOf(value: string): { prefix: string; name: string } | null {
  const match = /^([^$]*)\$\{([A-Za-z_][A-Za-z0-9_]*)\}$/.exec(value);
  return match ? { prefix: match[1], name: match[2] } : null;
}

// The variable proposed for a secret: an environment variable keeps its
// own name; a header's is the preset id (or the server's name) in capitals
// followed by "_MCP_TOKEN".
export function proposedReference(place: Place, key: string, draft: Pick<Draft, 'preset' | 'name'>): string {
  if (place === 'env' && isVariableName(key)) return key;
  const base = (draft.preset ?? draft.name).toUpperCase().replace(/[^A-Z0-9_]/g, '_');
  return `${base}_MCP_TOKEN`;
}

export function plainRow(key: string, value: string): Row {
  return { key, value, secret: false, prefix: '', reference: '', typed: '', label: '' };
}

// What the program sends in place of a secret it read in the clear, after
// a header's scheme word ("Bearer [REDACTED]").
export const MASKED = '[REDACTED]';

// A masked value becomes a secret row under its proposed variable, to be
// typed again: the page never holds the secret.
function rowOf(place: Place, key: string, value: string, draft: Pick<Draft, 'preset' | 'name'>): Row {
  if (!value.endsWith(MASKED)) return plainRow(key, value);
  return {
    ...plainRow(key, ''),
    secret: true,
    prefix: value.slice(0, -MASKED.length),
    reference: proposedReference(place, key, draft),
    label: 'Not shown here: type it again',
  };
}

function mapRows(place: Place, map: StringMap, draft: Pick<Draft, 'preset' | 'name'>): Row[] {
  return Object.entries(map).map(([key, value]) => rowOf(place, key, value, draft));
}

// The words a POSIX shell makes of `text`, without expanding anything:
// quotes and backslashes group and escape, and are then removed. An
// unclosed quote gives null.
export function shellWords(text: string): string[] | null {
  const words: string[] = [];
  let word: string | null = null;
  for (let at = 0; at < text.length; at += 1) {
    const c = text[at];
    if (/\s/.test(c)) {
      if (word !== null) words.push(word);
      word = null;
    } else if (c === "'") {
      const end = text.indexOf("'", at + 1);
      if (end < 0) return null;
      word = (word ?? '') + text.slice(at + 1, end);
      at = end;
    } else if (c === '"') {
      let inner = '';
      for (at += 1; at < text.length && text[at] !== '"'; at += 1) {
        if (text[at] === '\\' && at + 1 < text.length && '"\\$`\n'.includes(text[at + 1])) at += 1;
        inner += text[at];
      }
      if (at >= text.length) return null;
      word = (word ?? '') + inner;
    } else if (c === '\\') {
      at += 1;
      if (text[at] !== '\n') word = (word ?? '') + (text[at] ?? '');
    } else {
      word = (word ?? '') + c;
    }
  }
  if (word !== null) words.push(word);
  return words;
}

// A word as a shell would need it typed to read it back unchanged.
export function shellQuote(word: string): string {
  if (word !== '' && !/[\s'"\\]/.test(word)) return word;
  return `'${word.replace(/'/g, `'\\''`)}'`;
}

export function emptyDraft(): Draft {
  return { name: '', transport: 'stdio', command: '', args: '', env: [], url: '', headers: [], targets: [], preset: null };
}

function withTransport(draft: Draft, transport: Transport): Draft {
  return transport.transport === 'stdio'
    ? { ...draft, transport: 'stdio', command: shellQuote(transport.command), args: transport.args.map(shellQuote).join('\n'), env: mapRows('env', transport.env, draft) }
    : { ...draft, transport: 'http', url: transport.url, headers: mapRows('header', transport.headers, draft) };
}

// A registry server as it stands; its references show as written, a
// masked secret as a secret row to type again.
export function draftOfServer(server: Server): Draft {
  return withTransport({ ...emptyDraft(), name: server.name, targets: [...server.targets] }, server);
}

// A preset, named by its id, with a secret row for each secret it needs.
export function draftOfPreset(preset: Preset): Draft {
  const draft = withTransport({ ...emptyDraft(), name: preset.id, preset: preset.id }, preset.transport);
  for (const secret of preset.secrets) {
    const place: Place = secret.place;
    const row: Row = {
      ...plainRow(secret.key, ''),
      secret: true,
      prefix: secret.prefix,
      reference: proposedReference(place, secret.key, draft),
      label: secret.label,
    };
    const rows = place === 'env' ? draft.env : draft.headers;
    const at = rows.findIndex((existing) => existing.key === secret.key);
    if (at >= 0) rows[at] = row;
    else rows.push(row);
  }
  return draft;
}

// Turns a row into a secret one or back. A plain value that already is a
// reference keeps it; otherwise what was typed becomes the secret, less a
// bearer prefix. A secret row turns into its reference, never its secret.
export function toggleSecret(row: Row, place: Place, draft: Pick<Draft, 'preset' | 'name'>): Row {
  if (row.secret) return { ...row, secret: false, value: `${row.prefix}\${${row.reference}}`, typed: '', prefix: '', reference: '' };
  const reference = referenceOf(row.value);
  if (reference) return { ...row, secret: true, value: '', prefix: reference.prefix, reference: reference.name, typed: '' };
  const prefix = place === 'header' && row.key.toLowerCase().endsWith('authorization') ? BEARER : '';
  const typed = row.value.startsWith(prefix) ? row.value.slice(prefix.length) : row.value;
  return { ...row, secret: true, value: '', prefix, reference: proposedReference(place, row.key, draft), typed };
}

function rowValue(row: Row): string {
  return row.secret ? `${row.prefix}\${${row.reference}}` : row.value;
}

function rowsMap(rows: readonly Row[]): StringMap {
  const map: StringMap = {};
  for (const row of rows) map[row.key] = rowValue(row);
  return map;
}

function activeRows(draft: Draft): Array<[Place, Row]> {
  return draft.transport === 'stdio' ? draft.env.map((row) => ['env', row]) : draft.headers.map((row) => ['header', row]);
}

function secretInClear(name: string): string {
  return `${name} holds a secret; keep it in the secret store and write a \${…} reference instead`;
}

// What keeps the draft from being planned, checked before anything leaves
// the page: a secret is never sent anywhere but to the store.
export function draftProblem(draft: Draft): string | null {
  if (draft.transport === 'stdio' && shellWords(draft.command) === null) return 'Close the quote in the command.';
  if (draft.transport === 'stdio' && shellWords(draft.args) === null) return 'Close the quote in the arguments.';
  for (const [place, row] of activeRows(draft)) {
    if (row.key === '') return place === 'env' ? 'Name every environment variable.' : 'Name every header.';
    if (row.secret) {
      if (!isVariableName(row.reference)) return `${row.reference} is not an environment variable name`;
      continue;
    }
    const secret = place === 'env' ? looksSecret(row.key) : isSecretHeader(row.key);
    if (secret && !isReference(row.value)) return secretInClear(row.key);
  }
  return null;
}

// The secrets typed since they were last sent, one per variable.
export function secretsToSend(draft: Draft): SecretToSend[] {
  return activeRows(draft)
    .map(([, row]) => row)
    .filter((row) => row.secret && row.typed !== '')
    .map((row) => ({ name: row.reference, value: row.typed }));
}

// The draft once its secrets have gone to the store: their values are gone.
export function withoutTypedSecrets(draft: Draft): Draft {
  const clear = (rows: Row[]) => rows.map((row) => (row.typed === '' ? row : { ...row, typed: '' }));
  return { ...draft, env: clear(draft.env), headers: clear(draft.headers) };
}

function commandLine(draft: Draft): { command: string; args: string[] } {
  const [command = '', ...first] = shellWords(draft.command) ?? [];
  return { command, args: [...first, ...(shellWords(draft.args) ?? [])] };
}

// The registry server the draft describes; secret rows become references.
export function serverOf(draft: Draft): Server {
  const base = { name: draft.name, targets: [...draft.targets] };
  return draft.transport === 'stdio'
    ? { ...base, transport: 'stdio', ...commandLine(draft), env: rowsMap(draft.env) }
    : { ...base, transport: 'http', url: draft.url, headers: rowsMap(draft.headers) };
}
