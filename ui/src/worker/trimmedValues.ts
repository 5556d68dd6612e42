// The markers the worker's run history leaves in a stored value where it trimmed it: {omitted: "binary", bytes}
// for binary data it dropped, {truncated, total_chars} for a text it cut, {list_truncated, total_items} for a
// list it cut. Every view of a value read back from the history reads them here, so that a marker is never shown
// or copied as if it were the value itself.

export type TrimMarker =
  | { kind: 'binary'; bytes: number | null }
  | { kind: 'list'; kept: unknown[]; total: number }
  | { kind: 'text'; kept: string; total: number };

// The marker `value` is, or null when it is a value of its own.
export function trimMarker(value: unknown): TrimMarker | null {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const record = value as Record<string, unknown>;
  if (record.omitted === 'binary') return { kind: 'binary', bytes: typeof record.bytes === 'number' ? record.bytes : null };
  if (Array.isArray(record.list_truncated)) return { kind: 'list', kept: record.list_truncated, total: Number(record.total_items ?? record.list_truncated.length) };
  if (typeof record.truncated === 'string') return { kind: 'text', kept: record.truncated, total: Number(record.total_chars ?? 0) };
  return null;
}

// The size the history noted for dropped binary data, as the views append it to their line (" — ~2KB"), or
// nothing when it noted none.
export function binarySize(bytes: number | null): string {
  return bytes === null ? '' : ` — ~${Math.round(bytes / 1024)}KB`;
}
