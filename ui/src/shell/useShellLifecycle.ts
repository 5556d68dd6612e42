// The shell's start-up loads, its periodic refreshes and the events it follows, for as long as it is shown.
import { useEffect } from 'react';
import { RELOAD_EVENT, Subscriptions, deepLink, invoke, type EventRecord } from '../bridge';
import { openFeedbackDialog } from '../screens/notifications/feedbackStore';
import { WINDOW_EVENTS, onWindowEvent, requestStoreFlow } from './events';
import { toast } from './toasts';
import { effectiveProfileId, takeSelectedTaskRecord, useShellStore } from './store';
import type { QueueTaskRecord } from './types';

export const OPEN_BROWSERS_INTERVAL_MS = 5_000;
export const WORKER_STATUS_INTERVAL_MS = 2_000;
export const ERROR_TOAST_TITLE = 'Có lỗi xảy ra';

// Extra work that other parts of the interface attach to the shell's life (their own start-up loads,
// timers and application events). Each returns its clean-up.
export type ShellHook = () => (() => void) | void;
const shellHooks: ShellHook[] = [];
export function addShellHook(hook: ShellHook): void {
  shellHooks.push(hook);
}

// Application events that other parts of the interface answer on the shell's behalf (sign-in and feedback
// dialogs); registered with the shell's own.
const shellEvents: [string, (record: EventRecord) => void][] = [];
export function addShellEvent(name: string, handler: (record: EventRecord) => void): void {
  shellEvents.push([name, handler]);
}

export function startShellLoads(): void {
  const state = useShellStore.getState();
  // Started together; none waits for another.
  void state.loadProfileSettings();
  void state.loadLibraryItems();
  void state.loadProfilesAndCompanions();
  void state.loadWorkflows();
  void state.loadRestApiInfo();
  void state.loadQueueSnapshot();
  void state.loadFlowFiles();
  void state.loadAppVersion();
}

function onQueueTaskDetail(record: EventRecord<QueueTaskRecord>): void {
  const task = record.payload;
  if (!task || typeof task !== 'object') return;
  takeSelectedTaskRecord(task);
}

function onOpenFeedback(record: EventRecord<unknown>): void {
  const payload = (record.payload && typeof record.payload === 'object' ? record.payload : {}) as Record<string, unknown>;
  openFeedbackDialog(payload.flow, payload.run);
}

function onOpenStore(record: EventRecord<unknown>): void {
  useShellStore.getState().openPage('store');
  const slug = typeof record.payload === 'string' ? record.payload : '';
  if (slug) requestStoreFlow(slug);
}

// Starts everything the shell does while it is shown; returns the function that ends it all.
export function startShellLifecycle(): () => void {
  startShellLoads();

  const subscriptions = new Subscriptions();
  const registrations = [
    subscriptions.listen('queue-state-changed', (record) => useShellStore.getState().takeQueueSnapshotEvent(record.payload)),
    subscriptions.listen<QueueTaskRecord>('queue-task-detail', onQueueTaskDetail),
    subscriptions.listen('queue-desktop-notify', () => undefined),
    // Events the page was owed are lost: the queue is read again rather than left as the events last showed it.
    subscriptions.listen(RELOAD_EVENT, () => void useShellStore.getState().loadQueueSnapshot()),
    subscriptions.listen('zolta-open-store', onOpenStore),
    subscriptions.listen('zolta-open-feedback', onOpenFeedback),
    ...shellEvents.map(([name, handler]) => subscriptions.listen(name, handler)),
  ];
  let ended = false;
  Promise.all(registrations).then((accepted) => {
    if (ended) return;
    useShellStore.setState({ listening: accepted.every(Boolean) });
    // The links Zolta was started with are routed once the page asks for them; their events find the
    // listeners standing now.
    deepLink.getCurrent().catch(() => undefined);
  });

  const windowListeners = [
    onWindowEvent(WINDOW_EVENTS.flowsChanged, () => void useShellStore.getState().loadFlowFiles()),
    onWindowEvent(WINDOW_EVENTS.profilesChanged, () => void useShellStore.getState().loadProfilesAndCompanions()),
    onWindowEvent(WINDOW_EVENTS.proxiesChanged, () => void useShellStore.getState().loadProxies()),
    onWindowEvent(WINDOW_EVENTS.openFlowToRun, (detail) => {
      if (typeof detail === 'string' && detail) useShellStore.getState().openFlowById(detail);
    }),
    onWindowEvent(WINDOW_EVENTS.openStoreTab, () => useShellStore.getState().openPage('store')),
  ];

  void useShellStore.getState().refreshOpenBrowsers();
  const openBrowsersTimer = setInterval(
    () => void useShellStore.getState().refreshOpenBrowsers(),
    OPEN_BROWSERS_INTERVAL_MS,
  );

  // Older pages report errors through the error text; each becomes an error toast.
  const showErrorText = (text: string) => {
    if (text.trim() === '') return;
    toast.error(ERROR_TOAST_TITLE, text);
    useShellStore.getState().setErrorText('');
  };
  showErrorText(useShellStore.getState().errorText);
  const endErrorWatch = useShellStore.subscribe((state, previous) => {
    if (state.errorText !== previous.errorText) showErrorText(state.errorText);
  });

  // The single profile of the next run becomes the application's active profile.
  const endProfileWatch = useShellStore.subscribe((state, previous) => {
    const current = effectiveProfileId(state);
    if (current && current !== effectiveProfileId(previous))
      invoke('set_active_profile', { id: current }).catch(() => undefined);
  });

  // The worker's status is polled while the run page runs a flow.
  let workerTimer: ReturnType<typeof setInterval> | null = null;
  const syncWorkerTimer = (running: boolean) => {
    if (running && !workerTimer)
      workerTimer = setInterval(() => void useShellStore.getState().checkWorkerStatus(), WORKER_STATUS_INTERVAL_MS);
    else if (!running && workerTimer) {
      clearInterval(workerTimer);
      workerTimer = null;
    }
  };
  syncWorkerTimer(useShellStore.getState().runPageRunning);
  const endRunningWatch = useShellStore.subscribe((state) => syncWorkerTimer(state.runPageRunning));

  const hookEnds = shellHooks.map((hook) => hook());

  return () => {
    ended = true;
    useShellStore.setState({ listening: false });
    subscriptions.dispose();
    windowListeners.forEach((end) => end());
    clearInterval(openBrowsersTimer);
    syncWorkerTimer(false);
    endErrorWatch();
    endProfileWatch();
    endRunningWatch();
    hookEnds.forEach((end) => end?.());
  };
}

export function useShellLifecycle(): void {
  useEffect(() => startShellLifecycle(), []);
}
