// The CodeMirror editor of the files panel: one view, one editor state per
// open document, so each tab keeps its own undo history and selection.
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { highlightSelectionMatches, search, searchKeymap } from '@codemirror/search';
import { EditorSelection, EditorState, type Extension } from '@codemirror/state';
import {
  EditorView,
  drawSelection,
  highlightActiveLine,
  highlightActiveLineGutter,
  highlightSpecialChars,
  keymap,
  lineNumbers,
} from '@codemirror/view';
import { lineSeparatorOf, positionOf } from './finding';

// Drawn from the kit's tokens; the line numbers keep room from the panel's
// edge and from the text.
const theme = EditorView.theme({
  '&': { height: '100%', color: 'var(--color-text)', backgroundColor: 'var(--color-surface)', fontSize: 'var(--text-sm)' },
  '.cm-scroller': { fontFamily: 'var(--font-mono)' },
  '.cm-gutters': { backgroundColor: 'var(--color-surface)', color: 'var(--color-text-muted)', borderRight: '1px solid var(--color-border)' },
  '.cm-lineNumbers .cm-gutterElement': { padding: '0 var(--space-2) 0 var(--space-3)' },
  '.cm-line': { padding: '0 var(--space-2)' },
  '.cm-activeLine, .cm-activeLineGutter': { backgroundColor: 'var(--color-raised)' },
  '&.cm-focused .cm-cursor': { borderLeftColor: 'var(--color-accent)' },
  '.cm-selectionBackground, &.cm-focused .cm-selectionBackground': { backgroundColor: 'var(--color-accent-soft)' },
});

export class CodeEditor {
  readonly element: HTMLElement;
  private readonly view: EditorView;
  private readonly states = new Map<string, EditorState>();
  private shown: string | null = null;

  constructor(private readonly onEdit: (path: string, text: string) => void) {
    this.view = new EditorView({
      dispatch: (transaction, view) => {
        view.update([transaction]);
        if (this.shown === null) return;
        this.states.set(this.shown, view.state);
        if (transaction.docChanged) this.onEdit(this.shown, view.state.sliceDoc());
      },
    });
    this.element = this.view.dom;
    this.element.classList.add('files-editor');
  }

  // Shows a document; `text` replaces the editor's text when it differs
  // (after a reload), `readOnly` stops every edit.
  show(path: string, text: string, readOnly: boolean): void {
    let state = this.states.get(path);
    if (!state || state.readOnly !== readOnly) {
      const separator = state?.lineBreak ?? lineSeparatorOf(text);
      state = EditorState.create({ doc: state?.doc ?? text, selection: state?.selection, extensions: this.extensions(readOnly, separator) });
    }
    if (state.sliceDoc() !== text) {
      state = state.update({ changes: { from: 0, to: state.doc.length, insert: text } }).state;
    }
    this.states.set(path, state);
    if (this.shown !== path || this.view.state !== state) this.view.setState(state);
    this.shown = path;
  }

  clear(): void {
    this.shown = null;
    this.view.setState(EditorState.create({ doc: '', extensions: this.extensions(true, '\n') }));
  }

  forget(path: string): void {
    this.states.delete(path);
  }

  rename(from: string, to: string): void {
    const state = this.states.get(from);
    if (!state) return;
    this.states.delete(from);
    this.states.set(to, state);
    if (this.shown === from) this.shown = to;
  }

  // Selects a content match: line and column from the search, `length`
  // UTF-16 units long, kept inside the line.
  reveal(line: number, column: number, length: number): void {
    const doc = this.view.state.doc;
    const from = positionOf(doc, line, column);
    const to = Math.min(from + length, doc.lineAt(from).to);
    this.view.dispatch({ selection: EditorSelection.single(from, to), scrollIntoView: true });
    this.view.focus();
  }

  focus(): void {
    this.view.focus();
  }

  private extensions(readOnly: boolean, separator: string): Extension[] {
    return [
      EditorState.lineSeparator.of(separator),
      lineNumbers(),
      highlightActiveLineGutter(),
      highlightSpecialChars(),
      history(),
      drawSelection(),
      highlightActiveLine(),
      highlightSelectionMatches(),
      search({ top: true }),
      keymap.of([...defaultKeymap, ...historyKeymap, ...searchKeymap, indentWithTab]),
      EditorState.readOnly.of(readOnly),
      EditorView.editable.of(!readOnly),
      theme,
    ];
  }
}
