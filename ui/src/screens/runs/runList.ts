// The Runs screen's rules: live updates of the run list, durations, names, and how stored values read.
import { formatDurationSeconds } from '../../i18n';
import type { ExecutionEvent } from '../../worker/stream';
import type { ExecutionRow } from '../../worker/routes';
import { binarySize, trimMarker } from '../../worker/trimmedValues';

export const SOURCE_LABELS: Readonly<Record<string, string>> = { canvas: 'Canvas', agent: 'Agent', api: 'API', rest: 'REST' };
export const STATUS_FILTERS = ['running', 'done', 'error', 'cancelled', 'interrupted'] as const;
export const SOURCE_FILTERS = ['canvas', 'agent', 'api', 'rest'] as const;
export const KNOWN_STATUSES = ['queued', 'running', 'done', 'error', 'cancelled', 'interrupted'];

export function sourceLabel(source: string | null | undefined): string {
  return source ? (SOURCE_LABELS[source] ?? source) : '';
}

export interface ListFilters {
  flowId: string | null;
  status: string | null;
  source: string | null;
}

const nowSeconds = (nowMs: number) => Math.floor(nowMs / 1000);

// Applies a run-stream message to the rows shown; other messages leave them as they are.
export function applyRunMessage(rows: readonly ExecutionRow[], event: ExecutionEvent, filters: ListFilters, nowMs: number = Date.now()): ExecutionRow[] {
  const runId = typeof event.run_id === 'string' && event.run_id ? event.run_id : null;
  if (!runId) return rows as ExecutionRow[];
  if (event.type === 'run_created') {
    const flowId = (event.flow_id as string | null | undefined) ?? null;
    const source = (event.source as string | null | undefined) || 'canvas';
    if (filters.flowId && flowId !== filters.flowId) return rows as ExecutionRow[];
    if (filters.source && source !== filters.source) return rows as ExecutionRow[];
    if (filters.status && filters.status !== 'running') return rows as ExecutionRow[];
    if (rows.some((row) => row.run_id === runId)) return rows as ExecutionRow[];
    const created = typeof event.created_at === 'number' ? event.created_at : nowSeconds(nowMs);
    const row: ExecutionRow = {
      run_id: runId,
      flow_id: flowId as string,
      flow_name: (event.flow_name as string | null | undefined) ?? null,
      source,
      status: (event.status as string | undefined) || 'running',
      created_at: created,
      started_at: typeof event.started_at === 'number' ? event.started_at : nowSeconds(nowMs),
      finished_at: null,
      duration_ms: null,
      error: null,
      profile_id: (event.profile_id as string | null | undefined) ?? null,
    };
    return [row, ...rows];
  }
  if (event.type === 'run_finished') {
    if (!rows.some((row) => row.run_id === runId)) return rows as ExecutionRow[];
    return rows.map((row) =>
      row.run_id === runId
        ? {
            ...row,
            status: (event.status as string | undefined) ?? row.status,
            finished_at: (event.finished_at as number | undefined) ?? null,
            duration_ms: (event.duration_ms as number | undefined) ?? null,
            error: (event.error as string | undefined) ?? null,
          }
        : row,
    );
  }
  return rows as ExecutionRow[];
}

export function isLive(status: string | null | undefined): boolean {
  return status === 'running' || status === 'queued';
}

// A running or queued run counts from its start; a finished one shows its recorded duration.
export function rowDuration(row: ExecutionRow, nowMs: number = Date.now()): string {
  if (isLive(row.status)) {
    if (typeof row.started_at !== 'number') return '—';
    return formatDurationSeconds(Math.max(0, nowMs / 1000 - row.started_at));
  }
  if (typeof row.duration_ms !== 'number') return '—';
  return formatDurationSeconds(row.duration_ms / 1000);
}

export const ADHOC_NAME = 'Flow tạm (chạy trực tiếp, không lưu thư viện)';

export function rowName(row: Pick<ExecutionRow, 'flow_name' | 'flow_id'>, adhoc: string = ADHOC_NAME): string {
  return row.flow_name || row.flow_id || adhoc;
}

export type ValueView =
  | { kind: 'empty' }
  | { kind: 'binary'; size: string }
  | { kind: 'list'; total: number; shown: number }
  | { kind: 'truncated'; text: string; total: number }
  | { kind: 'plain'; text: string }
  | { kind: 'link'; url: string }
  | { kind: 'text'; text: string }
  | { kind: 'json'; text: string };

export const TEXT_LIMIT = 220;

// How one stored value reads, markers of the history's trimming included.
export function viewValue(value: unknown): ValueView {
  if (value === undefined) return { kind: 'empty' };
  if (value === null) return { kind: 'plain', text: '—' };
  if (typeof value === 'boolean') return { kind: 'plain', text: value ? 'true' : 'false' };
  if (typeof value === 'number') return { kind: 'plain', text: String(value) };
  if (typeof value === 'string') {
    if (/^https?:\/\/\S+$/i.test(value.trim())) return { kind: 'link', url: value.trim() };
    return { kind: 'text', text: value };
  }
  const marker = trimMarker(value);
  if (marker?.kind === 'binary') return { kind: 'binary', size: binarySize(marker.bytes) };
  if (marker?.kind === 'list') return { kind: 'list', total: marker.total, shown: marker.kept.length };
  if (marker?.kind === 'text') return { kind: 'truncated', text: marker.kept, total: marker.total };
  return { kind: 'json', text: JSON.stringify(value, null, 2) };
}

// The rows of a value view: an object gives one row per key; anything else is one value.
export function valueRows(value: unknown): { key: string | null; value: unknown }[] | null {
  if (value === undefined || value === null) return null;
  if (typeof value === 'object' && !Array.isArray(value)) {
    const record = value as Record<string, unknown>;
    if (trimMarker(value) === null) {
      const keys = Object.keys(record);
      return keys.length ? keys.map((key) => ({ key, value: record[key] })) : null;
    }
  }
  return [{ key: null, value }];
}

// The screenshot name of a recorded path: its last part, split at "/" or "\".
export function shotName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? path;
}
