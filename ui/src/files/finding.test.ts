import { describe, expect, it } from 'vitest';
import { Text } from '@codemirror/state';
import { EditorState } from '@codemirror/state';
import { lineSeparatorOf, positionOf, rankPaths } from './finding';

describe('rankPaths', () => {
  it('puts exact names first, then prefixes, then names containing, then folders', () => {
    const paths = ['src/app/main.ts', 'docs/domain/notes.md', 'src/main.ts', 'main.test.ts', 'src/domain.ts', 'tests/main', 'a/remain.ts'];
    expect(rankPaths(paths, 'MAIN')).toEqual([
      'tests/main',
      'src/main.ts',
      'main.test.ts',
      'src/app/main.ts',
      'a/remain.ts',
      'src/domain.ts',
      'docs/domain/notes.md',
    ]);
  });
});

describe('positionOf', () => {
  // "ab" then U+1F600 (two UTF-16 units) then "c": the endpoint reports c at column 5.
  const doc = Text.of('first line\r\nab\u{1F600}c\nlast'.split(/\r?\n/));
  it.each([
    [1, 1, 0],
    [1, 7, 6],
    [2, 5, 11 + 4],
    [2, 99, 11 + 5],
    [3, 1, 11 + 6],
    [9, 1, 11 + 6],
    [2, 0, 11],
  ])('line %i column %i is offset %i', (line, column, offset) => {
    expect(positionOf(doc, line, column)).toBe(offset);
  });

  it('lands on the searched character', () => {
    expect(doc.sliceString(positionOf(doc, 2, 5), positionOf(doc, 2, 5) + 1)).toBe('c');
  });
});

describe('lineSeparatorOf', () => {
  it.each([
    ['a\r\nb\r\n', '\r\n'],
    ['a\nb', '\n'],
    ['a\r\nb\nc', '\n'],
    ['one line', '\n'],
    ['a\rb\r\n', '\r\n'],
  ])('%j breaks at %j, and the editor gives the text back unchanged', (text, separator) => {
    expect(lineSeparatorOf(text)).toBe(separator);
    const state = EditorState.create({ doc: text, extensions: EditorState.lineSeparator.of(lineSeparatorOf(text)) });
    expect(state.sliceDoc()).toBe(text);
  });
});
