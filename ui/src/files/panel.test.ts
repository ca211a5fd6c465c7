// @vitest-environment jsdom
import { EditorView } from '@codemirror/view';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { CloseCheck } from '../close';
import { FilesPanel } from './panel';
import { CHANGED, FakeProject } from './testing/fake_project';

// jsdom lays nothing out; the editor measures text ranges all the same.
Range.prototype.getClientRects = () => ({ length: 0, item: () => null, [Symbol.iterator]: [][Symbol.iterator] }) as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => new DOMRect();

function setUp(files: Record<string, string>, answers: { text?: string | null; confirm?: boolean } = {}, disk = new FakeProject()) {
  for (const [path, content] of Object.entries(files)) disk.files.set(path, content);
  const notices: string[] = [];
  const checks = new Set<CloseCheck>();
  const questions: string[] = [];
  const panel = new FilesPanel({
    machine: disk,
    projectFolder: () => '/p',
    notify: (text) => notices.push(text),
    addCloseCheck: (check) => {
      checks.add(check);
      return () => checks.delete(check);
    },
    ask: {
      text: (question) => (questions.push(question), answers.text ?? null),
      confirm: (question) => (questions.push(question), answers.confirm ?? false),
    },
  });
  document.body.replaceChildren(panel.element);
  const view = () => EditorView.findFromDOM(panel.element.querySelector('.cm-editor') as HTMLElement)!;
  const type = (text: string) => view().dispatch({ changes: { from: view().state.doc.length, insert: text } });
  const tabs = () => [...panel.element.querySelectorAll('.files-tab')].map((tab) => tab.textContent);
  const button = (title: string) =>
    [...panel.element.querySelectorAll('button')].find((candidate) => candidate.textContent === title) as HTMLButtonElement;
  return { disk, panel, notices, checks, questions, view, type, tabs, button };
}

const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('files panel', () => {
  it('marks an edited tab, guards the window while it is unsaved, and saves with the loaded text', async () => {
    const { disk, panel, checks, type, tabs } = setUp({ 'src.txt': 'one\n' });
    await panel.open('src.txt');
    expect(tabs()).toEqual(['src.txt×']);
    type('two\n');
    expect(tabs()).toEqual(['● src.txt×']);
    expect(checks.size).toBe(1);
    // Declining the close check keeps the window.
    expect(await [...checks][0]()).toBe(false);

    await panel.save();
    expect(disk.files.get('src.txt')).toBe('one\ntwo\n');
    expect(disk.saves()).toEqual([{ path: 'src.txt', content: 'one\ntwo\n', expected_content: 'one\n' }]);
    expect(tabs()).toEqual(['src.txt×']);
    expect(checks.size).toBe(0);
  });

  it('shows a conflict with its two ways out; saving as a new file keeps the edits', async () => {
    const { disk, panel, type, tabs, button, view } = setUp({ 'notes.md': 'base' }, { text: 'notes copy.md' });
    await panel.open('notes.md');
    type(' mine');
    disk.files.set('notes.md', 'theirs');
    await panel.save();
    expect(panel.element.querySelector('.files-conflict p')?.textContent).toBe(CHANGED);
    expect(button('Reload from disk')).toBeDefined();

    button('Save as new file…').click();
    await settled();
    await settled();
    expect(disk.files.get('notes copy.md')).toBe('base mine');
    expect(disk.files.get('notes.md')).toBe('theirs');
    expect(tabs()).toEqual(['notes.md×', 'notes copy.md×']);
    expect(view().state.sliceDoc()).toBe('base mine');
    expect(panel.element.querySelector('.files-conflict')).toBeNull();
  });

  it('reloads the disk version only when the user gives the edits up', async () => {
    const { disk, panel, type, button, view, questions } = setUp({ 'a.txt': 'base' }, { confirm: true });
    await panel.open('a.txt');
    type('!');
    disk.files.set('a.txt', 'theirs');
    await panel.save();
    button('Reload from disk').click();
    await settled();
    await settled();
    expect(questions).toEqual(['Replace your changes to a.txt with the version on disk?']);
    expect(view().state.sliceDoc()).toBe('theirs');
  });

  it('shows why a file is read-only, stops edits and does not send a save', async () => {
    const sentence = 'Linked files and Git internals are read-only in the editor';
    const { disk, panel, notices, view } = setUp({ 'link.txt': 'x' });
    disk.readOnly.set('link.txt', sentence);
    await panel.open('link.txt');
    expect(panel.element.querySelector('.files-read-only')?.textContent).toBe(sentence);
    expect(view().state.readOnly).toBe(true);
    await panel.save();
    expect(notices).toEqual([sentence]);
    expect(disk.saves()).toEqual([]);
  });

  it('keeps CRLF line breaks through an edit and a save', async () => {
    const { disk, panel, type } = setUp({ 'win.txt': 'a\r\nb\r\n' });
    await panel.open('win.txt');
    type('c\r\n');
    await panel.save();
    expect(disk.files.get('win.txt')).toBe('a\r\nb\r\nc\r\n');
  });

  it('closes an edited tab only after the user agrees', async () => {
    const { panel, type, tabs } = setUp({ 'a.txt': 'a' });
    await panel.open('a.txt');
    type('b');
    panel.closeTab();
    expect(tabs()).toEqual(['● a.txt×']);
  });

  it('lists the project in the tree and opens a file from it', async () => {
    const { panel, tabs } = setUp({ 'readme.md': '# hi', 'todo.txt': '' });
    panel.shown();
    await settled();
    const names = [...panel.element.querySelectorAll('.files-entry-name')] as HTMLButtonElement[];
    expect(names.map((name) => name.textContent)).toEqual(['readme.md', 'todo.txt']);
    names[1].click();
    await settled();
    expect(tabs()).toEqual(['todo.txt×']);
  });

  it('gives the whole panel to the list until a file is open, with no empty editor beside it', async () => {
    const { panel } = setUp({ 'readme.md': '# hi' });
    panel.shown();
    await settled();
    const main = panel.element.querySelector<HTMLElement>('.files-main')!;
    expect([main.hidden, panel.element.classList.contains('files-editing')]).toEqual([true, false]);
    await panel.open('readme.md');
    expect([main.hidden, panel.element.classList.contains('files-editing')]).toEqual([false, true]);
    panel.closeTab();
    expect(main.hidden).toBe(true);
  });
});

describe('finding files', () => {
  afterEach(() => vi.useRealTimers());

  it('a content match opens its file with the match selected at its UTF-16 column', async () => {
    vi.useFakeTimers();
    const { disk, panel, view, button } = setUp({ 'a.txt': 'first\nab\u{1F600}needle here\n', 'b.txt': 'nothing' });
    button('Search').click();
    const input = panel.element.querySelector('.files-search input[type="text"]') as HTMLInputElement;
    input.value = 'need';
    input.dispatchEvent(new Event('input'));
    input.value = 'needle';
    input.dispatchEvent(new Event('input'));
    await vi.runAllTimersAsync();
    // The typing settled before one search went out.
    expect(disk.generations).toHaveLength(1);
    const rows = [...panel.element.querySelectorAll('.files-match')] as HTMLButtonElement[];
    expect(rows.map((row) => row.querySelector('.files-match-where')?.textContent)).toEqual(['a.txt:2:5']);
    rows[0].click();
    await vi.runAllTimersAsync();
    const selection = view().state.selection.main;
    expect(view().state.sliceDoc(selection.from, selection.to)).toBe('needle');
  });

  it('searches after a reload and a clock step back, names and contents alike', async () => {
    vi.useFakeTimers();
    const hour = 3_600_000;
    const disk = new FakeProject();
    disk.files.set('notes.txt', 'needle\n');
    const search = async ({ panel, button }: ReturnType<typeof setUp>, query: string) => {
      button('Search').click();
      const input = panel.element.querySelector('.files-search input[type="text"]') as HTMLInputElement;
      input.value = query;
      input.dispatchEvent(new Event('input'));
      await vi.runAllTimersAsync();
      return [...panel.element.querySelectorAll('.files-match-where')].map((where) => where.textContent);
    };
    const quickOpen = async ({ panel }: ReturnType<typeof setUp>, query: string) => {
      panel.quickOpen();
      const input = panel.element.querySelector('.files-quick-open input') as HTMLInputElement;
      input.value = query;
      input.dispatchEvent(new Event('input'));
      await vi.runAllTimersAsync();
      return [...panel.element.querySelectorAll('.files-quick-open li')].map((item) => item.textContent);
    };
    vi.setSystemTime(Date.UTC(2030, 0, 1) + hour);
    const before = setUp({}, {}, disk);
    expect(await search(before, 'needle')).toEqual(['notes.txt:1:1']);
    expect(await quickOpen(before, 'notes')).toEqual(['notes.txt']);
    // The clock is corrected and the page reloads; later it steps back again.
    vi.setSystemTime(Date.UTC(2030, 0, 1));
    const after = setUp({}, {}, disk);
    expect(await search(after, 'need')).toEqual(['notes.txt:1:1']);
    expect(await quickOpen(after, 'note')).toEqual(['notes.txt']);
    vi.setSystemTime(Date.UTC(2030, 0, 1) - hour);
    expect(await search(after, 'needl')).toEqual(['notes.txt:1:1']);
    expect(await quickOpen(after, 'notes.')).toEqual(['notes.txt']);
  });

  it('quick open ranks the name matches and opens the first with Enter', async () => {
    vi.useFakeTimers();
    const { disk, panel, tabs } = setUp({ 'docs/main-notes.md': '', 'src/main.ts': '', 'lib/domain.ts': '' });
    panel.quickOpen();
    const input = panel.element.querySelector('.files-quick-open input') as HTMLInputElement;
    input.value = 'main';
    input.dispatchEvent(new Event('input'));
    await vi.runAllTimersAsync();
    const listed = [...panel.element.querySelectorAll('.files-quick-open li')].map((item) => item.textContent);
    expect(listed).toEqual(['src/main.ts', 'docs/main-notes.md', 'lib/domain.ts']);
    expect(disk.calls.find((call) => call.method === 'files.search')?.params).toMatchObject({ query: 'main', content: false, case_sensitive: false });
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    await vi.runAllTimersAsync();
    expect(tabs()).toEqual(['main.ts×']);
    expect((panel.element.querySelector('.files-quick-open') as HTMLElement).hidden).toBe(true);
  });
});
