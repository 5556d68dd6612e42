// Whether the feedback dialog is open and the one-time text it is prefilled with.
import { create } from 'zustand';
import { t } from '../../i18n';

export const DESCRIPTION_LIMIT = 2_000;
export const LOG_TAIL_LIMIT = 8_000;
export const PREFILL_ERROR_LIMIT = 600;

export interface FeedbackDialogState {
  open: boolean;
  prefill: string | null;
}

export const useFeedbackDialog = create<FeedbackDialogState>()(() => ({ open: false, prefill: null }));

// A flow or run id worth naming in the prefilled description: a plain slug, nothing that could be a path.
const PLAIN_ID = /^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$/;

const plainId = (value: unknown): string | null => (typeof value === 'string' && PLAIN_ID.test(value) ? value : null);

// The description offered when the user reports a problem with a flow, a run of it and the error it gave.
export function feedbackPrefill(flow: unknown, run?: unknown, error?: unknown): string | null {
  const flowId = plainId(flow);
  if (!flowId) return null;
  const lines = [t('feedback.prefill.flow', { flow: flowId })];
  const runId = plainId(run);
  if (runId) lines.push(t('feedback.prefill.run', { run: runId }));
  if (typeof error === 'string' && error !== '')
    lines.push(t('feedback.prefill.error', { error: Array.from(error).slice(0, PREFILL_ERROR_LIMIT).join('') }));
  lines.push('', t('feedback.prefill.more'));
  return lines.join('\n');
}

export function openFeedbackWithText(prefill?: string | null): void {
  useFeedbackDialog.setState({ open: true, prefill: prefill ?? null });
}

// Opens the dialog about a flow (and a run and an error); without a valid flow id it opens empty.
export function openFeedbackDialog(flow?: unknown, run?: unknown, error?: unknown): void {
  openFeedbackWithText(feedbackPrefill(flow, run, error));
}

// The dialog takes the prefill once, when it opens.
export function takeFeedbackPrefill(): string {
  const prefill = useFeedbackDialog.getState().prefill;
  useFeedbackDialog.setState({ prefill: null });
  return prefill ?? '';
}

export function closeFeedbackDialog(): void {
  useFeedbackDialog.setState({ open: false, prefill: null });
}
