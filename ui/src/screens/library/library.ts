// The Library screen's rules: tabs, search, icons, folders and text previews.
import type { LibraryFilter, LibraryItem } from '../../shell/types';

export const TABS: readonly { id: LibraryFilter; icon: string }[] = [
  { id: 'all', icon: 'apps' },
  { id: 'image', icon: 'image' },
  { id: 'video', icon: 'movie' },
  { id: 'file', icon: 'description' },
];

export function tabItems(items: readonly LibraryItem[], tab: LibraryFilter): LibraryItem[] {
  return tab === 'all' ? [...items] : items.filter((item) => item.mediaType === tab);
}

export function searchItems(items: readonly LibraryItem[], query: string): LibraryItem[] {
  const needle = query.trim().toLowerCase();
  if (!needle) return [...items];
  return items.filter((item) => item.fileName.toLowerCase().includes(needle) || (item.dateFolder ?? '').toLowerCase().includes(needle));
}

export function selectedItem(items: readonly LibraryItem[], path: string | null): LibraryItem | null {
  return items.find((item) => item.path === path) ?? items[0] ?? null;
}

function extension(name: string): string {
  const match = /\.([^./\\]+)$/.exec(name);
  return match ? match[1].toLowerCase() : '';
}

export function documentIcon(item: Pick<LibraryItem, 'mediaType' | 'fileName'>): string {
  if (item.mediaType === 'video') return 'movie';
  const ext = extension(item.fileName);
  if (ext === 'json') return 'data_object';
  if (['md', 'markdown', 'txt', 'log'].includes(ext)) return 'article';
  if (['csv', 'tsv', 'xls', 'xlsx'].includes(ext)) return 'table_chart';
  if (ext === 'pdf') return 'picture_as_pdf';
  return 'draft';
}

export const TEXT_EXTENSIONS = ['txt', 'md', 'markdown', 'json', 'csv', 'tsv', 'xml', 'html', 'log'];
export const PREVIEW_LIMIT = 1_000_000;

export type PreviewKind = 'image' | 'video' | 'markdown' | 'json' | 'text' | 'other';

export function previewKind(item: Pick<LibraryItem, 'mediaType' | 'fileName'>): PreviewKind {
  if (item.mediaType === 'image') return 'image';
  if (item.mediaType === 'video') return 'video';
  const ext = extension(item.fileName);
  if (ext === 'md' || ext === 'markdown') return 'markdown';
  if (ext === 'json') return 'json';
  if (TEXT_EXTENSIONS.includes(ext)) return 'text';
  return 'other';
}

// The text shown for a document: cut at a million characters, and an uncut JSON file pretty-printed.
export function previewText(text: string, kind: PreviewKind): { text: string; truncated: boolean } {
  if (text.length > PREVIEW_LIMIT) return { text: text.slice(0, PREVIEW_LIMIT), truncated: true };
  if (kind === 'json') {
    try {
      return { text: JSON.stringify(JSON.parse(text), null, 2), truncated: false };
    } catch {
      return { text, truncated: false };
    }
  }
  return { text, truncated: false };
}

// The folder holding a file; none for a path whose only "/" is the first character or that has none.
export function parentFolder(path: string): string | null {
  const usesBackslash = path.includes('\\');
  const normal = path.replace(/\\/g, '/');
  const cut = normal.lastIndexOf('/');
  if (cut <= 0) return null;
  const folder = normal.slice(0, cut);
  return usesBackslash ? folder.replace(/\//g, '\\') : folder;
}
