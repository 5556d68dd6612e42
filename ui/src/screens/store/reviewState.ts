// The review of all pending updates: each update's security warnings, the user's copies of edited flows,
// and applying the updates one by one.
import { create } from 'zustand';
import { errorText } from '../../bridge';
import { checkForUpdates, installAndRecord, previewWarnings, reloadInstalled, removePendingUpdate } from './storeState';
import { securityWarnings, type FlowUpdateInfo, type FlowWarning } from './storeRules';

export type RowResult = { kind: 'done' } | { kind: 'deferred' } | { kind: 'failed'; error: string };

export interface ReviewState {
  open: boolean;
  rows: FlowUpdateInfo[];
  // Security warnings per slug; a slug without an entry is still loading.
  warnings: Record<string, FlowWarning[]>;
  results: Record<string, RowResult>;
  copied: Record<string, boolean>;
  applying: boolean;
}

export const useReview = create<ReviewState>()(() => ({ open: false, rows: [], warnings: {}, results: {}, copied: {}, applying: false }));

export function openReview(updates: readonly FlowUpdateInfo[]): Promise<void> {
  const rows = [...updates];
  useReview.setState({ open: true, rows, warnings: {}, results: {}, copied: {}, applying: false });
  return Promise.all(
    rows.map(async (row) => {
      const warnings = securityWarnings(await previewWarnings(row.slug, row.latest_version));
      useReview.setState((state) => ({ warnings: { ...state.warnings, [row.slug]: warnings } }));
    }),
  ).then(() => undefined);
}

export function closeReview(): void {
  if (useReview.getState().applying) return;
  useReview.setState({ open: false });
}

export function markCopied(slug: string): void {
  useReview.setState((state) => ({ copied: { ...state.copied, [slug]: true } }));
}

// Applies the rows in order, skipping those already done; a flow that is running is left for next time.
export async function applyReview(): Promise<void> {
  if (useReview.getState().applying) return;
  useReview.setState({ applying: true });
  try {
    for (const row of useReview.getState().rows) {
      if (useReview.getState().results[row.slug]?.kind === 'done') continue;
      let result: RowResult;
      try {
        await installAndRecord(row.slug, row.latest_version, true, false);
        removePendingUpdate(row.slug);
        result = { kind: 'done' };
      } catch (failure) {
        const message = errorText(failure);
        result = message.includes('đang chạy') ? { kind: 'deferred' } : { kind: 'failed', error: message };
      }
      useReview.setState((state) => ({ results: { ...state.results, [row.slug]: result } }));
    }
    await reloadInstalled();
  } finally {
    useReview.setState({ applying: false });
  }
  await checkForUpdates();
}
