// The onboarding wizard's rules that draw nothing: the sample flows, the body and the reading of a sample
// run, the texts of the browser install's progress, and the emphasis marks of the policy texts.
import type { InstallProgress } from '../engines/engineChecks';
import type { SampleFlowId } from './onboardingStore';

export const WORKER_POLL_MS = 2_000;
export const WORKER_FAIL_AFTER_MS = 60_000;
export const SAMPLE_RUN_TIMEOUT_MS = 300_000;
export const AGENT_POLL_MS = 2_000;
export const TIP_INTERVAL_MS = 6_000;
export const TIP_KEYS = ['ob.step2.tip1', 'ob.step2.tip2', 'ob.step2.tip3', 'ob.step2.tip4'] as const;
export const DEFAULT_DEMO_QUERY = 'Zolta tự động hoá trình duyệt';
export const DEFAULT_CDP_URL = 'http://localhost:9222';

export type SampleKind = 'demo' | 'ai';

export interface SampleFlow {
  id: SampleFlowId;
  kind: SampleKind;
  labelKey: string;
  hintKey: string;
  // The service's web address as the user knows it, named when the profile is not signed in there.
  site: string;
}

export const SAMPLE_FLOWS: readonly SampleFlow[] = [
  { id: 'demo-tim-google', kind: 'demo', labelKey: 'ob.workflow.demoLabel', hintKey: 'ob.workflow.demoHint', site: 'google.com' },
  { id: 'chatgpt-ask', kind: 'ai', labelKey: 'ob.workflow.chatgptLabel', hintKey: 'ob.workflow.chatgptHint', site: 'chatgpt.com' },
  { id: 'dola-ask', kind: 'ai', labelKey: 'ob.workflow.dolaLabel', hintKey: 'ob.workflow.dolaHint', site: 'dola.ai' },
];

// The sample of a choice; no choice means the demo.
export function sampleFlow(choice: SampleFlowId | null): SampleFlow {
  return SAMPLE_FLOWS.find((flow) => flow.id === choice) ?? SAMPLE_FLOWS[0];
}

export function sampleRunBody(sample: SampleFlow, profileId: string, input: string) {
  const text = input.trim();
  return { profile_id: profileId, vars: sample.kind === 'demo' ? { query: text } : { prompt: text }, headless: false };
}

export type SampleReply = { ok: true; output: Record<string, unknown> } | { ok: false; message: string };

function asRecord(value: unknown): Record<string, unknown> | null {
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

// Reads the worker's reply to a sample run: a non-2xx reply or `ok` false fails with the reply's `error`, else
// "HTTP {status}"; otherwise the reply's `output` (an empty object when absent) is the result.
export function readSampleReply(status: number, bodyText: string): SampleReply {
  let body: Record<string, unknown> | null = null;
  try {
    body = asRecord(JSON.parse(bodyText));
  } catch {
    body = null;
  }
  const success = status >= 200 && status < 300;
  if (!success || !body || body.ok === false) {
    const error = body && typeof body.error === 'string' && body.error !== '' ? body.error : null;
    if (success && !body) return { ok: false, message: 'Worker reply is not JSON' };
    return { ok: false, message: error ?? `HTTP ${status}` };
  }
  return { ok: true, output: asRecord(body.output) ?? {} };
}

export interface SampleOutcome {
  success: boolean;
  // An error of the run to show as a failure.
  error: string | null;
  // The demo met Google's verification: a warning with the output's error text.
  verification: string | null;
  // An AI sample whose profile is not signed in to the service.
  notAuthenticated: boolean;
}

const SIGN_IN_CODES = new Set(['not_authenticated', 'google_verification']);

export function sampleOutcome(sample: SampleFlow, output: Record<string, unknown> | null): SampleOutcome {
  const none: SampleOutcome = { success: false, error: null, verification: null, notAuthenticated: false };
  if (!output) return none;
  const code = typeof output.error_code === 'string' ? output.error_code : null;
  const errorText = typeof output.error === 'string' && output.error !== '' ? output.error : null;
  const outcome = { ...none };
  if (errorText && !(code && SIGN_IN_CODES.has(code))) outcome.error = errorText;
  if (sample.kind === 'demo' && code === 'google_verification') outcome.verification = errorText ?? '';
  if (sample.kind === 'ai' && code === 'not_authenticated') outcome.notAuthenticated = true;
  const carries = sample.kind === 'demo' ? output.screenshot_path : output.response;
  outcome.success = code === null && carries !== undefined && carries !== null && carries !== '';
  return outcome;
}

// A progress record of the browser install, with the members the wizard reads besides the Engines screen's.
export interface InstallRecord extends InstallProgress {
  message_key?: string;
  total_mb?: number;
  elapsed_sec?: number;
  indeterminate?: boolean;
}

type Translate = (key: string, params?: Record<string, unknown>) => string;
const isNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

export function installButtonText(t: Translate, record: InstallRecord | null): string {
  if (record?.stage === 'download' && isNumber(record.pct)) return t('ob.step2.installingPct', { pct: Math.round(record.pct) });
  return t('ob.step2.installing');
}

export function installMessageText(t: Translate, record: InstallRecord | null): string {
  const key = record?.message_key ?? record?.message;
  if (key === 'engine.install.downloading') return t('ob.step2.msgDownloading');
  if (key === 'engine.install.unpacking') return t('ob.step2.msgUnpacking');
  return t('ob.step2.installPreparing');
}

// The bar's width in percent, or null while it moves without one.
export function installBarPercent(record: InstallRecord | null): number | null {
  if (!record || record.indeterminate === true || !isNumber(record.pct)) return null;
  return Math.max(0, Math.min(100, record.pct));
}

// The remaining time from the time spent so far and the percentage done, or the elapsed seconds while the
// size is unknown; empty when neither can be said.
export function installTimeText(t: Translate, record: InstallRecord | null, elapsedMs: number): string {
  if (!record) return '';
  if (record.indeterminate === true) return isNumber(record.elapsed_sec) ? t('ob.step2.elapsed', { sec: Math.round(record.elapsed_sec) }) : '';
  const pct = record.pct;
  if (!isNumber(pct) || pct < 5 || pct > 100) return '';
  const remainingMs = (elapsedMs * (100 - pct)) / pct;
  if (remainingMs < 60_000) return t('ob.step2.etaUnderMinute');
  return t('ob.step2.etaMinutes', { n: Math.ceil(remainingMs / 60_000) });
}

export function installSizeLines(t: Translate, record: InstallRecord | null): string[] {
  const lines: string[] = [];
  const done = record?.downloaded_mb;
  const total = record?.total_mb;
  if (isNumber(done) && isNumber(total)) lines.push(t('ob.step2.progressMb', { done: Math.round(done), total: Math.round(total) }));
  else if (isNumber(done)) lines.push(t('ob.step2.downloadedSoFar', { done: Math.round(done) }));
  lines.push(record?.indeterminate === true ? t('ob.step2.sizeUnknownNote') : t('ob.step2.installKeepOpen'));
  return lines;
}

export interface EmphasisRun {
  text: string;
  style: 'plain' | 'bold' | 'italic';
}

// Cuts a policy text into runs: between two pairs of asterisks bold, between single asterisks italic; the
// marks themselves are not shown, and a lone asterisk stays as it is.
export function emphasisRuns(text: string): EmphasisRun[] {
  const runs: EmphasisRun[] = [];
  const pattern = /\*\*([^*]+)\*\*|\*([^*]+)\*/g;
  let last = 0;
  for (const match of text.matchAll(pattern)) {
    const start = match.index ?? 0;
    if (start > last) runs.push({ text: text.slice(last, start), style: 'plain' });
    if (match[1] !== undefined) runs.push({ text: match[1], style: 'bold' });
    else runs.push({ text: match[2], style: 'italic' });
    last = start + match[0].length;
  }
  if (last < text.length) runs.push({ text: text.slice(last), style: 'plain' });
  return runs;
}

// The last time an agent called the application, from `mcp_agent_last_seen`; 0 when unknown.
export function lastSeenAt(answer: unknown): number {
  const at = asRecord(answer)?.at;
  return isNumber(at) ? at : 0;
}
