// Notices in the operating system's notification centre: the user's consent and categories, the gentle
// in-window request to switch notices on, the notices about long runs, and the functions that show them.
import { invoke, notification, opener } from '../../bridge';
import { getLocale, t } from '../../i18n';
import { createPersistedStore } from '../../shell/persist';

export const DESKTOP_NOTIFY_STORE_KEY = 'zolta.desktop-notifications';

export type Consent = 'unset' | 'on' | 'off';
export type NoticeCategory = 'runs' | 'flows' | 'news';
export type SoftAskKind = 'run';

export const NOTICE_CATEGORIES: readonly NoticeCategory[] = ['runs', 'flows', 'news'];
export const SOFT_ASK_DELAY_MS = 30_000;
export const RUN_NOTICE_MIN_MS = 20_000;
export const MAX_SOFT_ASKS = 3;
export const SOFT_ASK_GAP_MS = 604_800_000;
export const NOTICE_BODY_LIMIT = 180;
export const RUN_ERROR_LIMIT = 120;

export interface SoftAskRecord {
  count: number;
  lastAt: number | null;
}

export interface DesktopNotifyState {
  consent: Consent;
  categories: Record<NoticeCategory, boolean>;
  asks: SoftAskRecord;
  softAsk: SoftAskKind | null;
  requestSoftAsk: (kind: SoftAskKind, now: number) => boolean;
  enable: () => void;
  dismissSoftAsk: () => void;
  setMaster: (on: boolean) => void;
  setCategory: (category: NoticeCategory, on: boolean) => void;
}

// The user-agent text, replaceable by tests.
let userAgent: () => string = () => (globalThis as { navigator?: { userAgent?: string } }).navigator?.userAgent ?? '';
export function setUserAgentSource(source: () => string): void {
  userAgent = source;
}

// On macOS the system asks the user before a program may show notices, so the interface asks first too.
export function isMac(agent: string = userAgent()): boolean {
  const lower = agent.toLowerCase();
  return lower.includes('mac') && !lower.includes('windows');
}

export function softAskAllowed(consent: Consent, asks: SoftAskRecord, now: number, mac: boolean = isMac()): boolean {
  if (!mac || consent !== 'unset' || asks.count >= MAX_SOFT_ASKS) return false;
  return asks.lastAt === null || now - asks.lastAt >= SOFT_ASK_GAP_MS;
}

export function masterOn(consent: Consent, mac: boolean = isMac()): boolean {
  return mac ? consent === 'on' : consent !== 'off';
}

export const useDesktopNotify = createPersistedStore<DesktopNotifyState>(
  DESKTOP_NOTIFY_STORE_KEY,
  (set, get) => ({
    consent: 'unset',
    categories: { runs: true, flows: true, news: true },
    asks: { count: 0, lastAt: null },
    softAsk: null,
    requestSoftAsk: (kind, now) => {
      const state = get();
      if (state.softAsk !== null || !softAskAllowed(state.consent, state.asks, now)) return false;
      set({ softAsk: kind, asks: { count: state.asks.count + 1, lastAt: now } });
      return true;
    },
    enable: () => set({ consent: 'on', softAsk: null }),
    dismissSoftAsk: () => set({ softAsk: null }),
    setMaster: (on) => set({ consent: on ? 'on' : 'off', softAsk: null }),
    setCategory: (category, on) => set({ categories: { ...get().categories, [category]: on } }),
  }),
  ['consent', 'categories', 'asks'],
);

export function allowed(category: NoticeCategory): boolean {
  const state = useDesktopNotify.getState();
  // A stored entry written by an older interface may lack a category; a missing one counts as on.
  return state.categories[category] !== false && masterOn(state.consent);
}

// The feed's notification kinds sorted into the categories the user can switch.
export function categoryOfKind(kind: unknown): NoticeCategory {
  return kind === 'flow_fixed' || kind === 'new_flow' ? 'flows' : 'news';
}

// Cuts a text to `limit` characters: the first limit - 1, trailing white space removed, then "…".
export function cutText(text: string, limit: number): string {
  const chars = Array.from(text);
  if (chars.length <= limit) return text;
  return `${chars.slice(0, limit - 1).join('').trimEnd()}…`;
}

export async function notify(title: string, body: string): Promise<boolean> {
  try {
    await notification.sendNotification({ title, body: cutText(body, NOTICE_BODY_LIMIT) });
    return true;
  } catch {
    return false;
  }
}

// Every open page hears of the event a notice is about: the page whose claim of the event's key comes first at
// the application shows it, so that one event gives one notice however many pages are open. A claim the
// application cannot answer counts as first: a notice shown twice is better than none.
export async function claimNotice(key: string): Promise<boolean> {
  return invoke<boolean>('claim_notice', { key }).then(
    (first) => first === true,
    () => true,
  );
}

export async function notifyOnce(key: string, title: string, body: string): Promise<boolean> {
  if (!(await claimNotice(key))) return false;
  return notify(title, body);
}

export interface NoticeText {
  title: string;
  body: string;
}

export async function notifyBatch(items: readonly NoticeText[], summary: (count: number) => NoticeText): Promise<boolean> {
  if (items.length === 0) return false;
  const notice = items.length === 1 ? items[0] : summary(items.length);
  return notify(notice.title, notice.body);
}

export async function notifyAfterAsking(title: string, body: string): Promise<boolean> {
  try {
    await notification.requestPermission();
  } catch {
    // The notice is still attempted: the system may show it anyway.
  }
  return notify(title, body);
}

export function openSystemSettings(): void {
  const url = userAgent().toLowerCase().includes('mac')
    ? 'x-apple.systempreferences:com.apple.preference.notifications'
    : 'ms-settings:notifications';
  opener.openUrl(url).catch(() => undefined);
}

export function windowInBackground(): boolean {
  const doc = (globalThis as { document?: Document }).document;
  if (!doc) return false;
  return doc.hidden || !doc.hasFocus();
}

// The duration of a run in words: "1 giờ 2 phút 5 giây" or "1 h 2 min 5 s".
export function runDurationText(durationMs: number, language: 'vi' | 'en'): string {
  const total = Math.max(0, Math.round(durationMs / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  const units = language === 'vi' ? ['giờ', 'phút', 'giây'] : ['h', 'min', 's'];
  const parts: string[] = [];
  if (hours > 0) parts.push(`${hours} ${units[0]}`);
  if (minutes > 0) parts.push(`${minutes} ${units[1]}`);
  if (seconds > 0 || parts.length === 0) parts.push(`${seconds} ${units[2]}`);
  return parts.join(' ');
}

// The first line of an error that holds something, cut for a notice.
export function runErrorLine(error: unknown): string | null {
  if (typeof error !== 'string') return null;
  const line = error.split(/\r?\n/).map((part) => part.trim()).find((part) => part !== '');
  return line ? cutText(line, RUN_ERROR_LIMIT) : null;
}

export interface RunEventLike {
  type?: unknown;
  run_id?: unknown;
  flow_id?: unknown;
  flow_name?: unknown;
  status?: unknown;
  duration_ms?: unknown;
  error?: unknown;
}

export interface RunNoticeDeps {
  now: () => number;
  setTimer: (run: () => void, ms: number) => unknown;
  clearTimer: (timer: unknown) => void;
  inBackground: () => boolean;
  // `key` names the event the notice is about.
  notify: (title: string, body: string, key: string) => unknown;
}

const nonEmptyText = (value: unknown): value is string => typeof value === 'string' && value !== '';

// Follows the runs of the worker's stream: offers the soft ask when a run takes long and tells about runs of
// 20 seconds or more that ended while the window was in the background.
export class RunNotices {
  private runs = new Map<string, { name: string; timer: unknown }>();

  constructor(private readonly deps: RunNoticeDeps) {}

  handle(event: RunEventLike): void {
    if (!nonEmptyText(event.run_id)) return;
    const runId = event.run_id;
    if (event.type === 'run_created') {
      this.forget(runId);
      const name = nonEmptyText(event.flow_name) ? event.flow_name : nonEmptyText(event.flow_id) ? event.flow_id : 'Flow';
      const timer = this.deps.setTimer(() => {
        if (this.runs.has(runId)) useDesktopNotify.getState().requestSoftAsk('run', this.deps.now());
      }, SOFT_ASK_DELAY_MS);
      this.runs.set(runId, { name, timer });
      return;
    }
    if (event.type !== 'run_finished') return;
    const tracked = this.runs.get(runId);
    this.forget(runId);
    const status = event.status;
    if (status !== 'done' && status !== 'error') return;
    const duration = typeof event.duration_ms === 'number' && Number.isFinite(event.duration_ms) ? event.duration_ms : 0;
    if (duration < RUN_NOTICE_MIN_MS || !this.deps.inBackground() || !allowed('runs')) return;
    const name = tracked?.name ?? (nonEmptyText(event.flow_id) ? event.flow_id : 'Flow');
    const key = `run:${runId}:${status}`;
    if (status === 'done') {
      const language = getLocale() === 'vi' ? 'vi' : 'en';
      this.deps.notify(t('runNotice.doneTitle', { name }), t('runNotice.doneBody', { duration: runDurationText(duration, language) }), key);
    } else {
      this.deps.notify(t('runNotice.errorTitle', { name }), runErrorLine(event.error) ?? t('runNotice.errorBody'), key);
    }
  }

  tracking(runId: string): boolean {
    return this.runs.has(runId);
  }

  private forget(runId: string): void {
    const tracked = this.runs.get(runId);
    if (tracked) this.deps.clearTimer(tracked.timer);
    this.runs.delete(runId);
  }
}

// The interface's own run tracker; the shell hands it every stream event that is not an agent request.
export const runNotices = new RunNotices({
  now: () => Date.now(),
  setTimer: (run, ms) => setTimeout(run, ms),
  clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
  inBackground: windowInBackground,
  notify: (title, body, key) => void notifyOnce(key, title, body),
});
