// The application update: checks, the background download and the install, shared by the update card and
// the Settings screen. One state for the whole interface, kept in memory.
import { create } from 'zustand';
import { appProcess, errorText, updater, type DownloadEvent, type Update } from '../../bridge';

export type UpdateStatus = 'idle' | 'checking' | 'downloading' | 'ready' | 'installing' | 'error';
export type CheckOutcome = 'busy' | 'available' | 'up-to-date' | 'error';

export interface UpdateState {
  status: UpdateStatus;
  version: string | null;
  notes: string | null;
  downloadProgress: number | null;
  error: 'install' | 'offline' | null;
  dismissed: boolean;
  dismissedVersion: string | null;
}

// How the updater's message begins when the server answered with no valid release document: nothing to update
// to. A server that cannot be reached or answers with an HTTP failure says so in other words, and is a failed
// check.
export const NO_RELEASE_MESSAGE = 'Could not fetch a valid release JSON';

export interface UpdaterFacility {
  check: () => Promise<Update | null>;
  download: (onEvent: (event: DownloadEvent) => void) => Promise<void>;
  install: () => Promise<unknown>;
  restart: () => Promise<unknown>;
  online: () => boolean;
}

const defaultFacility: UpdaterFacility = {
  check: updater.check,
  download: updater.download,
  install: updater.install,
  restart: appProcess.restart,
  online: () => (globalThis as { navigator?: { onLine?: boolean } }).navigator?.onLine !== false,
};

let facility: UpdaterFacility = defaultFacility;
// Tests replace the updater; null restores the shell's.
export function setUpdaterFacility(replacement: UpdaterFacility | null): void {
  facility = replacement ?? defaultFacility;
}

const INITIAL: UpdateState = {
  status: 'idle',
  version: null,
  notes: null,
  downloadProgress: null,
  error: null,
  dismissed: false,
  dismissedVersion: null,
};

export const useUpdateStore = create<UpdateState>()(() => ({ ...INITIAL }));

let held: Update | null = null;
let checking = false;

export function resetUpdateState(): void {
  held = null;
  checking = false;
  useUpdateStore.setState({ ...INITIAL });
}

function set(patch: Partial<UpdateState>): void {
  useUpdateStore.setState(patch);
}

async function downloadInBackground(update: Update): Promise<void> {
  let total = 0;
  let received = 0;
  try {
    await facility.download((event) => {
      if (event.event === 'Started') total = event.data.contentLength ?? 0;
      else if (event.event === 'Progress') {
        received += event.data.chunkLength;
        set({ downloadProgress: total > 0 ? Math.round((received / total) * 100) : null });
      }
    });
    if (held === update) set({ status: 'ready', downloadProgress: 100 });
  } catch (error) {
    console.warn('app update background download failed', error);
    if (held === update) held = null;
    set({ status: 'idle' });
  }
}

// Looks for an update; a found one starts downloading in the background at once.
export async function checkForUpdate(): Promise<CheckOutcome> {
  const state = useUpdateStore.getState();
  if (state.status === 'downloading' || state.status === 'installing' || checking) return 'busy';
  const previous = state.status;
  checking = true;
  set({ status: 'checking' });
  try {
    const found = await facility.check();
    if (found && previous === 'ready' && held?.version === found.version) {
      set({ status: 'ready' });
      return 'available';
    }
    if (found) {
      held = found;
      set({
        status: 'downloading',
        version: found.version,
        notes: found.body ?? null,
        downloadProgress: null,
        dismissed: found.version === useUpdateStore.getState().dismissedVersion,
      });
      void downloadInBackground(found);
      return 'available';
    }
    set({ status: 'idle' });
    return 'up-to-date';
  } catch (error) {
    if (previous === 'ready' && held) {
      set({ status: 'ready' });
      return 'available';
    }
    if (errorText(error).startsWith(NO_RELEASE_MESSAGE)) {
      set({ status: 'idle' });
      return 'up-to-date';
    }
    console.warn('app update check failed', error);
    set({ status: 'idle' });
    return 'error';
  } finally {
    checking = false;
  }
}

// The Settings button: the user asked, so a put-off card may show again and an error is not kept.
export async function checkForUpdateManually(): Promise<CheckOutcome> {
  set({ dismissed: false, dismissedVersion: null });
  const outcome = await checkForUpdate();
  if (useUpdateStore.getState().status === 'error') set({ status: 'idle' });
  return outcome;
}

export function dismissUpdate(): void {
  set({ dismissed: true, dismissedVersion: useUpdateStore.getState().version });
}

export function closeUpdateError(): void {
  set({ status: 'idle', error: null });
}

export async function installUpdate(): Promise<void> {
  if (!held || useUpdateStore.getState().status !== 'ready') {
    set({ status: 'error', error: 'install' });
    return;
  }
  set({ status: 'installing' });
  try {
    await facility.install();
    await facility.restart();
  } catch (error) {
    console.warn('app update install failed', error);
    set({ status: 'error', error: facility.online() ? 'install' : 'offline' });
  }
}

export const UPDATE_CHECK_INTERVAL_MS = 21_600_000;

// Checks at once, every six hours and whenever the network comes back; returns the clean-up.
export function startUpdateChecks(): () => void {
  void checkForUpdate();
  const timer = setInterval(() => void checkForUpdate(), UPDATE_CHECK_INTERVAL_MS);
  const target = (globalThis as { window?: EventTarget }).window;
  const online = () => void checkForUpdate();
  target?.addEventListener('online', online);
  return () => {
    clearInterval(timer);
    target?.removeEventListener('online', online);
  };
}
