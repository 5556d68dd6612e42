// The Browsers screen's state that outlives the screen itself: the pending new profile with its dialog, the
// profiles being opened or checked, the last remote check and the profile chosen for deletion. The profile
// list, the proxies and the open browsers live in the shell's store.
import { create } from 'zustand';
import { EMPTY_PENDING_PROFILE, type PendingProfile } from './profileRows';

export interface RemoteCheck {
  ok: boolean;
  url?: string | null;
  title?: string | null;
  screenshot?: string | null;
  error?: string | null;
}

export interface BrowsersState {
  pending: PendingProfile;
  creating: boolean;
  createOpen: boolean;
  openingId: string | null;
  checkingId: string | null;
  remoteCheck: RemoteCheck | null;
  deleting: { id: string; name: string } | null;
  // After a delete, the row whose menu button takes the focus (null: no row is left, the "add" button takes it);
  // null as a whole when nothing waits for the focus.
  focusAfterDelete: { row: string | null } | null;
  updatePending: (change: Partial<PendingProfile>) => void;
  set: (change: Partial<Omit<BrowsersState, 'set' | 'updatePending' | 'reset'>>) => void;
  reset: () => void;
}

function initialBrowsersState() {
  return {
    pending: EMPTY_PENDING_PROFILE,
    creating: false,
    createOpen: false,
    openingId: null,
    checkingId: null,
    remoteCheck: null,
    deleting: null,
    focusAfterDelete: null,
  };
}

export const useBrowsersStore = create<BrowsersState>()((set) => ({
  ...initialBrowsersState(),
  updatePending: (change) => set((state) => ({ pending: { ...state.pending, ...change } })),
  set: (change) => set(change),
  reset: () => set(initialBrowsersState()),
}));
