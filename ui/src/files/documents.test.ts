import { describe, expect, it } from 'vitest';
import { Documents, NO_PROJECT, isDirty, movedPath } from './documents';
import { FileOperations } from './operations';
import { CHANGED, FakeProject } from './testing/fake_project';

function project(files: Record<string, string>) {
  const disk = new FakeProject();
  for (const [path, content] of Object.entries(files)) disk.files.set(path, content);
  return { disk, documents: new Documents(disk, () => '/p') };
}

describe('saving a document', () => {
  it('sends the edits with the text last read, and the saved text becomes the new baseline', async () => {
    const { disk, documents } = project({ 'a.txt': 'one\n' });
    await documents.show('a.txt');
    documents.edit('a.txt', 'two\n');
    expect(isDirty(documents.find('a.txt')!)).toBe(true);
    expect(await documents.save('a.txt')).toBe('saved');
    documents.edit('a.txt', 'three\n');
    expect(await documents.save('a.txt')).toBe('saved');
    expect(disk.saves()).toEqual([
      { path: 'a.txt', content: 'two\n', expected_content: 'one\n' },
      { path: 'a.txt', content: 'three\n', expected_content: 'two\n' },
    ]);
    expect(disk.calls.every((call) => call.projectRoot === '/p')).toBe(true);
    expect(isDirty(documents.find('a.txt')!)).toBe(false);
  });

  it('keeps the edits when the file changed on disk, then reloads the disk version', async () => {
    const { disk, documents } = project({ 'a.txt': 'one' });
    await documents.show('a.txt');
    documents.edit('a.txt', 'mine');
    disk.files.set('a.txt', 'theirs');
    expect(await documents.save('a.txt')).toBe('conflict');
    const document = documents.find('a.txt')!;
    expect(document.conflict).toBe(CHANGED);
    expect(document.text).toBe('mine');
    expect(disk.files.get('a.txt')).toBe('theirs');

    await documents.reload('a.txt');
    expect(document).toMatchObject({ text: 'theirs', loaded: 'theirs', conflict: null });
    // After the reload a save goes through against the disk version.
    documents.edit('a.txt', 'theirs and mine');
    expect(await documents.save('a.txt')).toBe('saved');
    expect(disk.files.get('a.txt')).toBe('theirs and mine');
  });

  it('saves the edits of a conflict as a new file and shows the disk version in the old tab', async () => {
    const { disk, documents } = project({ 'a.txt': 'one' });
    await documents.show('a.txt');
    documents.edit('a.txt', 'mine');
    disk.files.set('a.txt', 'theirs');
    await documents.save('a.txt');

    await expect(documents.saveAsNew('a.txt', 'a.txt')).rejects.toThrow('a file already exists at this path');
    expect(documents.find('a.txt')!.text).toBe('mine');

    await documents.saveAsNew('a.txt', 'a copy.txt');
    expect(disk.saves().pop()).toEqual({ path: 'a copy.txt', content: 'mine' });
    expect(disk.files.get('a.txt')).toBe('theirs');
    expect(documents.active).toBe('a copy.txt');
    expect(documents.find('a copy.txt')).toMatchObject({ text: 'mine', loaded: 'mine' });
    expect(documents.find('a.txt')).toMatchObject({ text: 'theirs', conflict: null });
    expect(documents.unsaved).toEqual([]);
  });

  it('a removed file is a conflict too', async () => {
    const { disk, documents } = project({ 'a.txt': 'one' });
    await documents.show('a.txt');
    documents.edit('a.txt', 'mine');
    disk.files.delete('a.txt');
    expect(await documents.save('a.txt')).toBe('conflict');
  });

  it('does not send a read-only document, nor a second save while one runs', async () => {
    const { disk, documents } = project({ 'big.log': 'x', 'a.txt': 'one' });
    disk.readOnly.set('big.log', 'Preview limited to 1 MiB; this file cannot be saved in the editor');
    const big = await documents.show('big.log');
    expect(big.readOnly).toBe('Preview limited to 1 MiB; this file cannot be saved in the editor');
    documents.edit('big.log', 'y');
    expect(await documents.save('big.log')).toBe('readOnly');

    await documents.show('a.txt');
    documents.edit('a.txt', 'two');
    const first = documents.save('a.txt');
    expect(await documents.save('a.txt')).toBe('busy');
    expect(await first).toBe('saved');
    expect(disk.saves()).toHaveLength(1);
  });

  it('passes on other failures as they are, and needs a project', async () => {
    const { disk, documents } = project({ 'a.txt': 'one' });
    await documents.show('a.txt');
    documents.edit('a.txt', 'two');
    disk.readOnly.set('a.txt', 'This file is read-only on disk');
    await expect(documents.save('a.txt')).rejects.toThrow('This file is read-only on disk');
    expect(documents.find('a.txt')!.conflict).toBeNull();

    const nowhere = new Documents(disk, () => null);
    await expect(nowhere.show('a.txt')).rejects.toThrow(NO_PROJECT);
  });
});

describe('tabs', () => {
  it('opens a file once, closes to the neighbour and follows renames', async () => {
    const { disk, documents } = project({ 'src/a.ts': 'a', 'src/b.ts': 'b', 'c.ts': 'c' });
    await documents.show('src/a.ts');
    await documents.show('src/b.ts');
    await documents.show('c.ts');
    await documents.show('src/a.ts');
    expect(disk.calls.filter((call) => call.method === 'files.read')).toHaveLength(3);
    documents.moved('src', 'lib');
    expect(documents.open.map((document) => document.path)).toEqual(['lib/a.ts', 'lib/b.ts', 'c.ts']);
    expect(documents.active).toBe('lib/a.ts');
    documents.close('lib/a.ts');
    expect(documents.active).toBe('lib/b.ts');
  });

  it.each([
    ['src', 'src', 'lib', 'lib'],
    ['src/a', 'src', 'lib', 'lib/a'],
    ['srcx/a', 'src', 'lib', null],
    ['a', 'src', 'lib', null],
  ])('movedPath(%s) after %s → %s is %s', (path, from, to, expected) => {
    expect(movedPath(path, from, to)).toBe(expected);
  });
});

describe('file operations', () => {
  it('rename and trash send the revision read just before', async () => {
    const disk = new FakeProject();
    disk.revisions.set('a.txt', 'aaaaaaaaaaaaaaaa');
    const operations = new FileOperations(disk, '/p');
    await operations.rename('a.txt', 'b.txt');
    await operations.trash('a.txt');
    expect(disk.calls.map((call) => [call.method, call.params])).toEqual([
      ['files.state', { path: 'a.txt' }],
      ['files.rename', { path: 'a.txt', destination: 'b.txt', revision: 'aaaaaaaaaaaaaaaa' }],
      ['files.state', { path: 'a.txt' }],
      ['files.trash', { path: 'a.txt', revision: 'aaaaaaaaaaaaaaaa' }],
    ]);
  });
});
