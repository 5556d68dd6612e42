// The toast stack shared by every screen: error, ok and info notices, the newest four kept.
import { create } from 'zustand';

export type ToastKind = 'error' | 'ok' | 'info';

export interface ToastAction {
  label: string;
  run: () => void;
}

export interface Toast {
  id: number;
  kind: ToastKind;
  title: string;
  detail?: string;
  action?: ToastAction;
}

export const MAX_TOASTS = 4;
export const DUPLICATE_WINDOW_MS = 4_000;
export const AUTO_CLOSE_MS: Readonly<Record<ToastKind, number | null>> = { ok: 3_200, info: 4_500, error: null };

interface ToastState {
  toasts: Toast[];
  push: (kind: ToastKind, title: string, detail?: string, action?: ToastAction) => number | null;
  dismiss: (id: number) => void;
}

let nextId = 1;
let lastPushed: { kind: ToastKind; title: string; detail: string; at: number } | null = null;
const timers = new Map<number, ReturnType<typeof setTimeout>>();

// The clock used for the duplicate check; tests replace it.
let clock: () => number = () => Date.now();
export function setToastClock(now: () => number): void {
  clock = now;
}

export const useToastStore = create<ToastState>()((set, get) => ({
  toasts: [],
  push: (kind, title, detail, action) => {
    const now = clock();
    const detailText = detail ?? '';
    // The same notice again within four seconds is dropped: a failing loop would otherwise fill the stack.
    if (
      lastPushed &&
      lastPushed.kind === kind &&
      lastPushed.title === title &&
      lastPushed.detail === detailText &&
      now - lastPushed.at < DUPLICATE_WINDOW_MS
    )
      return null;
    lastPushed = { kind, title, detail: detailText, at: now };
    const id = nextId++;
    const toast: Toast = { id, kind, title, ...(detail !== undefined ? { detail } : {}), ...(action ? { action } : {}) };
    const kept = [...get().toasts, toast].slice(-MAX_TOASTS);
    for (const [timerId, timer] of timers)
      if (!kept.some((shown) => shown.id === timerId)) {
        clearTimeout(timer);
        timers.delete(timerId);
      }
    set({ toasts: kept });
    const closeAfter = AUTO_CLOSE_MS[kind];
    if (closeAfter !== null) timers.set(id, setTimeout(() => get().dismiss(id), closeAfter));
    return id;
  },
  dismiss: (id) => {
    const timer = timers.get(id);
    if (timer) clearTimeout(timer);
    timers.delete(id);
    set({ toasts: get().toasts.filter((toast) => toast.id !== id) });
  },
}));

export const toast = {
  error: (title: string, detail?: string, action?: ToastAction) =>
    useToastStore.getState().push('error', title, detail, action),
  ok: (title: string, detail?: string) => useToastStore.getState().push('ok', title, detail),
  info: (title: string, detail?: string) => useToastStore.getState().push('info', title, detail),
};
