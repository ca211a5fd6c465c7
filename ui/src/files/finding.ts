// Pure helpers of quick open and the content search.

// Quick open asks for the files whose path contains the query and orders
// them: a file name equal to the query first, then names beginning with it,
// then names containing it, then matches only in the folders; shorter paths
// first within each group, then by path.
export function rankPaths(paths: readonly string[], query: string): string[] {
  const needle = query.toLowerCase();
  const group = (path: string): number => {
    const name = path.slice(path.lastIndexOf('/') + 1).toLowerCase();
    if (name === needle) return 0;
    if (name.startsWith(needle)) return 1;
    if (name.includes(needle)) return 2;
    return 3;
  };
  return [...paths]
    .map((path) => ({ path, group: group(path) }))
    .sort((a, b) => a.group - b.group || a.path.length - b.path.length || (a.path < b.path ? -1 : a.path > b.path ? 1 : 0))
    .map((entry) => entry.path);
}

// A content match's line and column are 1-based, the column counted in
// UTF-16 code units of the line: exactly the unit of the editor's positions.
// The editor's lines are those of the endpoint (a carriage return before a
// line feed belongs to the break). Stays inside the line and the document.
export interface Lines {
  readonly lines: number;
  line(number: number): { from: number; to: number };
}

export function positionOf(doc: Lines, line: number, column: number): number {
  const target = doc.line(Math.min(Math.max(line, 1), doc.lines));
  return Math.min(target.from + Math.max(column - 1, 0), target.to);
}

// The editor joins its lines with one separator when it hands its text
// back. A file whose every line break is CRLF keeps CRLF; any other file
// breaks lines at LF only, so a stray carriage return stays in its line.
// Either way the editor's text is the file's text, byte for byte.
export function lineSeparatorOf(text: string): '\n' | '\r\n' {
  const breaks = text.split('\n').length - 1;
  return breaks > 0 && text.split('\r\n').length - 1 === breaks ? '\r\n' : '\n';
}
