// The built-in browser engine "cloak" as the banner and its dialog see it: whether it is installed, the
// install under way with its last progress line, and the failure of the last install. One state for the
// whole interface, kept in memory; the Engines screen's status of "cloak" follows it and leads it.
import { create } from 'zustand';
import type { Translate } from '../../i18n';
import type { ProfileEntry } from '../../shell/types';
import { PASS_AFTER_REACHED_MS, PASS_AFTER_UNREACHABLE_MS, engineInstallLock, installEngine, type InstallOutcome, type InstallProgress } from '../engines/engineChecks';
import { fromAnotherPage, leaseWord } from '../../shell/pageLeases';
import { useEngineStore } from '../engines/engineStore';
import { workerRoutes } from '../../worker/routes';

export const BROWSER_ENGINE = 'cloak';

export type BrowserStatus = 'unknown' | 'ready' | 'missing';

// A progress line of the install stream, with the members the banner reads besides the common ones.
export interface BrowserInstallProgress extends InstallProgress {
  total_mb?: number;
  elapsed_sec?: number;
  indeterminate?: boolean;
}

export interface BrowserInstallState {
  status: BrowserStatus;
  installing: boolean;
  // The install under way is another page's: this page has no progress of it to show.
  elsewhere: boolean;
  progress: BrowserInstallProgress | null;
  error: string;
  justInstalled: boolean;
}

const INITIAL: BrowserInstallState = { status: 'unknown', installing: false, elsewhere: false, progress: null, error: '', justInstalled: false };

export const useBrowserInstallStore = create<BrowserInstallState>()(() => ({ ...INITIAL }));

export function resetBrowserInstallState(): void {
  useBrowserInstallStore.setState({ ...INITIAL });
}

function set(patch: Partial<BrowserInstallState>): void {
  useBrowserInstallStore.setState(patch);
}

export interface BrowserEngineCalls {
  test: typeof workerRoutes.engineTestConnection;
  install: (onProgress: (progress: InstallProgress) => void) => Promise<InstallOutcome>;
}

const defaultCalls: BrowserEngineCalls = {
  test: (request) => workerRoutes.engineTestConnection(request),
  install: (onProgress) => installEngine(BROWSER_ENGINE, onProgress),
};

let calls: BrowserEngineCalls = defaultCalls;
// Tests replace the worker calls; null restores the real ones.
export function setBrowserEngineCalls(replacement: BrowserEngineCalls | null): void {
  calls = replacement ?? defaultCalls;
}

export type CheckResult = 'busy' | 'unreachable' | 'ready' | 'missing';

// Tests the engine with an empty address and key. A worker that cannot be reached changes nothing.
// Counts the installs begun, so that a test which was under way while one began (and maybe ended) leaves the
// status to the install.
let installsBegun = 0;

export async function checkBrowserEngine(): Promise<CheckResult> {
  if (useBrowserInstallStore.getState().installing) return 'busy';
  const installsBefore = installsBegun;
  const result = await calls.test({ engine_id: BROWSER_ENGINE, api_url: '', api_key: '' });
  if (result.unreachable) return 'unreachable';
  // An install that began while the test ran has the last word on the status.
  if (useBrowserInstallStore.getState().installing || installsBegun !== installsBefore) return 'busy';
  set({ status: result.ok ? 'ready' : 'missing' });
  useEngineStore.getState().setStatus(BROWSER_ENGINE, result.ok ? 'ready' : 'offline');
  return result.ok ? 'ready' : 'missing';
}

// Installs the engine, following its progress lines; a second call while one runs, in this page or another,
// does nothing.
export async function installBrowserEngine(): Promise<InstallOutcome | null> {
  if (useBrowserInstallStore.getState().installing) return null;
  installsBegun += 1;
  set({ installing: true, elsewhere: false, progress: null, error: '' });
  const outcome = await calls.install((progress) => set({ progress }));
  if (outcome.elsewhere) {
    // Shown as under way until the page that installs says it is done (followInstallWords).
    set({ elsewhere: true });
    return null;
  }
  set({ installing: false, progress: null });
  if (outcome.ok) {
    set({ status: 'ready', justInstalled: true });
    useEngineStore.getState().setStatus(BROWSER_ENGINE, 'ready');
  } else {
    set({ error: outcome.message || 'Install failed' });
  }
  return outcome;
}

// What the application tells of the engine's install in other pages: one began (this page shows it under way,
// without its progress), ended (installed: the engine is ready; failed: this page may try again), or its page
// went (the install is no one's now).
export function followInstallWords(payload: unknown): void {
  const word = leaseWord(payload);
  if (!word || word.key !== engineInstallLock(BROWSER_ENGINE) || !fromAnotherPage(word)) return;
  const state = useBrowserInstallStore.getState();
  if (word.state === 'held') {
    if (!state.installing) set({ installing: true, elsewhere: true, progress: null, error: '' });
    return;
  }
  if (!state.elsewhere) return;
  set({ installing: false, elsewhere: false, progress: null });
  if (word.state === 'settled' && word.status === 'installed') {
    set({ status: 'ready' });
    useEngineStore.getState().setStatus(BROWSER_ENGINE, 'ready');
  }
}

// A run stopped because the engine is not installed.
export function markBrowserMissing(): void {
  set({ status: 'missing' });
}

function asObject(value: unknown): Record<string, unknown> | null {
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

// A node error or a run error saying that the engine is not installed.
export function isEngineMissingEvent(payload: unknown): boolean {
  const event = asObject(payload);
  if (!event) return false;
  if (event.type === 'node_error') return event.error_code === 'engine_not_installed';
  if (event.type === 'error') return event.code === 'engine_not_installed';
  return false;
}

// The banner stands while an install runs, or while the engine is missing and a profile would need it: the
// user has none yet, or one of them uses the built-in engine.
export function bannerShown(state: Pick<BrowserInstallState, 'status' | 'installing'>, profiles: readonly Pick<ProfileEntry, 'browserType'>[]): boolean {
  if (state.installing) return true;
  if (state.status !== 'missing') return false;
  return profiles.length === 0 || profiles.some((profile) => profile.browserType === BROWSER_ENGINE);
}

function isNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

// The percentage the track is filled to, or null for a sweeping bar.
export function progressPercent(progress: BrowserInstallProgress | null): number | null {
  if (!progress || progress.indeterminate === true || !isNumber(progress.pct)) return null;
  return Math.max(0, Math.min(100, Math.round(progress.pct)));
}

export function progressText(t: Translate, progress: BrowserInstallProgress | null): string {
  const pct = progressPercent(progress);
  return pct === null ? t('browserInstall.downloading') : t('browserInstall.downloadingPct', { pct });
}

// The downloaded and total sizes once something arrived, else the time spent so far, else nothing.
export function progressAmountText(t: Translate, progress: BrowserInstallProgress | null): string {
  if (!progress) return '';
  if (isNumber(progress.downloaded_mb) && isNumber(progress.total_mb) && progress.downloaded_mb > 0)
    return t('browserInstall.mb', { done: Math.round(progress.downloaded_mb), total: Math.round(progress.total_mb) });
  if (isNumber(progress.elapsed_sec)) return t('ob.step2.elapsed', { sec: Math.round(progress.elapsed_sec) });
  return '';
}

// The delay before the banner tests again, or null once the engine is ready.
export function nextCheckDelay(result: CheckResult): number | null {
  if (result === 'unreachable') return PASS_AFTER_UNREACHABLE_MS;
  if (useBrowserInstallStore.getState().status === 'ready') return null;
  return PASS_AFTER_REACHED_MS;
}

// Tests at once, again after 3 s while the worker is unreachable or after 60 s while the engine is not ready,
// and stops once it is. The Engines screen finding the engine ready settles it too. Returns the clean-up.
export function startBrowserChecks(): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const check = async () => {
    timer = undefined;
    if (useBrowserInstallStore.getState().status === 'ready') return;
    let result: CheckResult;
    try {
      result = await checkBrowserEngine();
    } catch {
      result = 'unreachable';
    }
    const delay = nextCheckDelay(result);
    if (!stopped && delay !== null) timer = setTimeout(() => void check(), delay);
  };
  const followEngineList = (statuses: Readonly<Record<string, string>>) => {
    if (statuses[BROWSER_ENGINE] === 'ready' && useBrowserInstallStore.getState().status !== 'ready') set({ status: 'ready' });
  };
  followEngineList(useEngineStore.getState().statuses);
  const unsubscribe = useEngineStore.subscribe((engines) => followEngineList(engines.statuses));
  void check();
  return () => {
    stopped = true;
    clearTimeout(timer);
    unsubscribe();
  };
}
