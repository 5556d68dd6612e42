import { describe, expect, it } from 'vitest';
import type { LibraryItem } from '../../shell/types';
import { documentIcon, parentFolder, previewKind, previewText, searchItems, selectedItem, tabItems } from './library';

const item = (fileName: string, mediaType: string, dateFolder = '2026-01-05'): LibraryItem => ({
  path: `/out/${dateFolder}/${fileName}`,
  fileName,
  mediaType,
  url: `/library/${dateFolder}/${fileName}`,
  modifiedUnix: 1,
  dateFolder,
});

describe('library rules', () => {
  const items = [item('a.png', 'image'), item('b.mp4', 'video', '2025-12-30'), item('REPORT.PDF', 'file')];

  it('filters by tab and searches names and date folders', () => {
    expect(tabItems(items, 'file').map((entry) => entry.fileName)).toEqual(['REPORT.PDF']);
    expect(tabItems(items, 'all')).toHaveLength(3);
    expect(searchItems(items, ' 2026-01 ').map((entry) => entry.fileName)).toEqual(['a.png', 'REPORT.PDF']);
    expect(searchItems(items, 'report')).toHaveLength(1);
    expect(selectedItem(items, '/gone')).toBe(items[0]);
    expect(selectedItem([], null)).toBeNull();
  });

  it.each([
    ['x.json', 'file', 'data_object'],
    ['x.LOG', 'file', 'article'],
    ['x.xlsx', 'file', 'table_chart'],
    ['x.pdf', 'file', 'picture_as_pdf'],
    ['x.zip', 'file', 'draft'],
    ['x.mov', 'video', 'movie'],
  ])('icon of %s', (name, mediaType, icon) => expect(documentIcon({ fileName: name, mediaType })).toBe(icon));

  it.each([
    ['/out/2026/a.png', '/out/2026'],
    ['/a.png', null],
    ['a.png', null],
    ['C:\\out\\a.png', 'C:\\out'],
  ])('parent of %s', (path, folder) => expect(parentFolder(path)).toBe(folder));

  it('previews text: a million characters at most, JSON pretty when whole', () => {
    expect(previewKind({ fileName: 'n.markdown', mediaType: 'file' })).toBe('markdown');
    expect(previewKind({ fileName: 'n.docx', mediaType: 'file' })).toBe('other');
    const long = previewText('x'.repeat(2_000_000), 'text');
    expect([long.text.length, long.truncated]).toEqual([1_000_000, true]);
    expect(previewText('{"a":1}', 'json').text).toBe('{\n  "a": 1\n}');
    expect(previewText('{bad', 'json').text).toBe('{bad');
  });
});
