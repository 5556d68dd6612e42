// The shell's shared state: the active page, and the data that several pages read (profiles, proxies, flow
// files, queue snapshot, library items, worker status), with the loads that fill it.
import { create } from 'zustand';
import { app, errorText, invoke } from '../bridge';
import { isEarlierTaskRecord } from '../screens/queue/queueRules';
import { segment, workerClient } from '../worker/client';
import type {
  FlowFileSummary,
  LibraryFilter,
  LibraryItem,
  OpenBrowserInfo,
  ProfileEntry,
  ProfileSettings,
  ProxyEntry,
  QueueSnapshot,
  QueueTaskRecord,
  RestApiInfo,
  WorkerStatus,
  WorkflowDefinition,
} from './types';

export const PAGE_KEYS = [
  'dashboard',
  'runner',
  'execution',
  'library',
  'profiles',
  'proxies',
  'store',
  'account',
  'settings',
  'engines',
  'queue',
  'run',
  'builder',
  'api',
] as const;

export type PageKey = (typeof PAGE_KEYS)[number];
export const DEFAULT_PAGE: PageKey = 'runner';

export function isPageKey(value: unknown): value is PageKey {
  return typeof value === 'string' && (PAGE_KEYS as readonly string[]).includes(value);
}

export interface QueueCounts {
  waiting: number;
  running: number;
  done: number;
  failed: number;
}

export function queueCounts(snapshot: QueueSnapshot): QueueCounts {
  const counts: QueueCounts = { waiting: 0, running: 0, done: 0, failed: 0 };
  for (const task of snapshot.items) {
    if (task.status === 'queued' || task.status === 'pending') counts.waiting += 1;
    else if (task.status === 'running' || task.status === 'stopping') counts.running += 1;
    else if (task.status === 'completed') counts.done += 1;
    else if (task.status === 'error') counts.failed += 1;
  }
  return counts;
}

// A run of the worker's run history handed to the Workflows screen to run again; its shape belongs to the
// Runs screen.
export type PendingRerun = Record<string, unknown>;

export interface ShellState {
  activePage: PageKey;
  workerStatus: WorkerStatus | null;
  appVersion: string;
  flowFiles: FlowFileSummary[];
  workflows: WorkflowDefinition[];
  profiles: ProfileEntry[];
  proxies: ProxyEntry[];
  activeProfileId: string | null;
  openBrowsers: OpenBrowserInfo[];
  openBrowserProfileIds: ReadonlySet<string>;
  profileSettings: ProfileSettings | null;
  profilesBaseDir: string;
  headless: boolean;
  autoStartEnabled: boolean;
  restApiInfo: RestApiInfo | null;
  queueSnapshot: QueueSnapshot;
  // Snapshot events taken since the start.
  queueSnapshotEvents: number;
  selectedQueueTaskId: string | null;
  queueTaskDetail: QueueTaskRecord | null;
  libraryItems: LibraryItem[];
  libraryFilter: LibraryFilter;
  selectedLibraryPath: string | null;
  // The flow object handed to the Workflows screen from outside (Settings, Flow Store).
  outsideFlow: unknown;
  pendingFlowId: string | null;
  pendingRerun: PendingRerun | null;
  workflowsListReset: number;
  runsRemount: number;
  runsInitialFlowId: string | null;
  runsInitialRunId: string | null;
  // The error text of the older pages; the shell turns it into an error toast and clears it.
  errorText: string;
  // Available store updates, counted by the Flow Store; shown as the store item's badge.
  storeUpdateCount: number;
  // The run page's multi-select of profiles and whether it is running a flow (set by the run page).
  runSelectedProfileIds: string[];
  runPageRunning: boolean;
  // Whether the shell's application events are registered (tests wait for it).
  listening: boolean;

  openPage: (key: PageKey) => void;
  // A click on a navigation item: like openPage, resetting the Runs screen or the flow list first.
  navigate: (key: PageKey) => void;
  setErrorText: (text: string) => void;
  setWorkerStatus: (status: WorkerStatus | null) => void;
  setStoreUpdateCount: (count: number) => void;
  setLibraryFilter: (filter: LibraryFilter) => void;
  selectLibraryPath: (path: string | null) => void;
  selectQueueTask: (id: string | null, detail?: QueueTaskRecord | null) => void;
  setQueueSnapshot: (snapshot: QueueSnapshot) => void;
  // The queue's snapshot sent as an event; counted, so that a snapshot read by a command meanwhile is not taken.
  takeQueueSnapshotEvent: (payload: unknown) => void;
  setProfiles: (profiles: ProfileEntry[]) => void;
  setProxies: (proxies: ProxyEntry[]) => void;
  setActiveProfileId: (id: string | null) => void;
  setProfileSettings: (settings: ProfileSettings) => void;
  setProfilesBaseDir: (folder: string) => void;
  setHeadless: (headless: boolean) => void;
  setAutoStartEnabled: (enabled: boolean) => void;
  setRestApiInfo: (info: RestApiInfo | null) => void;
  setRunSelectedProfileIds: (ids: string[]) => void;
  setRunPageRunning: (running: boolean) => void;

  // Runs screen: open it filtered to a flow and a run; `remount` starts it afresh.
  openRuns: (flowId?: string | null, runId?: string | null, remount?: boolean) => void;
  // Workflows screen: open a flow by id, or give it a run to start again.
  openFlowById: (flowId: string) => void;
  rerun: (run: PendingRerun) => void;
  setOutsideFlow: (flow: unknown) => void;
  consumePendingFlow: () => void;
  consumePendingRerun: () => void;

  loadProfileSettings: () => Promise<void>;
  loadLibraryItems: () => Promise<void>;
  loadProfilesAndCompanions: () => Promise<void>;
  loadProxies: () => Promise<void>;
  loadWorkflows: () => Promise<void>;
  loadRestApiInfo: () => Promise<void>;
  loadQueueSnapshot: () => Promise<void>;
  loadFlowFiles: () => Promise<void>;
  refreshOpenBrowsers: () => Promise<void>;
  loadAppVersion: () => Promise<void>;
  // Asks the worker's state; resolves with the status, or null when the call failed.
  checkWorkerStatus: () => Promise<WorkerStatus | null>;
}

const EMPTY_SNAPSHOT: QueueSnapshot = { items: [], openBrowserProfileIds: [] };

function initialState() {
  return {
    activePage: DEFAULT_PAGE,
    workerStatus: null,
    appVersion: '',
    flowFiles: [],
    workflows: [],
    profiles: [],
    proxies: [],
    activeProfileId: null,
    openBrowsers: [],
    openBrowserProfileIds: new Set<string>(),
    profileSettings: null,
    profilesBaseDir: '',
    headless: false,
    autoStartEnabled: true,
    restApiInfo: null,
    queueSnapshot: EMPTY_SNAPSHOT,
    queueSnapshotEvents: 0,
    selectedQueueTaskId: null,
    queueTaskDetail: null,
    libraryItems: [],
    libraryFilter: 'all' as LibraryFilter,
    selectedLibraryPath: null,
    outsideFlow: null,
    pendingFlowId: null,
    pendingRerun: null,
    workflowsListReset: 0,
    runsRemount: 0,
    runsInitialFlowId: null,
    runsInitialRunId: null,
    errorText: '',
    storeUpdateCount: 0,
    runSelectedProfileIds: [] as string[],
    runPageRunning: false,
    listening: false,
  } satisfies Partial<ShellState>;
}

function asList<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

export const useShellStore = create<ShellState>()((set) => {
  // Reports a failed load of the older kind: through the error text, which becomes an error toast.
  const reportFailure = (error: unknown) => set({ errorText: errorText(error) });
  // Every message set and every status asked for takes the next number: an answer of `worker_status` counts only
  // while nothing newer was set or asked since its request, so a slow answer never replaces a newer message (the
  // run page's "Queued 5 prompts…") nor the answer to a later request.
  let statusTurn = 0;

  return {
    ...initialState(),

    openPage: (key) => set({ activePage: key }),
    navigate: (key) => {
      if (key === 'execution')
        set((state) => ({ runsInitialFlowId: null, runsInitialRunId: null, runsRemount: state.runsRemount + 1 }));
      else if (key === 'runner') set((state) => ({ workflowsListReset: state.workflowsListReset + 1 }));
      set({ activePage: key });
    },
    setErrorText: (text) => set({ errorText: text }),
    setWorkerStatus: (status) => {
      statusTurn += 1;
      set({ workerStatus: status });
    },
    setStoreUpdateCount: (count) => set({ storeUpdateCount: Math.max(0, Math.floor(count)) }),
    setLibraryFilter: (filter) => set({ libraryFilter: filter }),
    selectLibraryPath: (path) => set({ selectedLibraryPath: path }),
    selectQueueTask: (id, detail = null) => set({ selectedQueueTaskId: id, queueTaskDetail: detail }),
    setQueueSnapshot: (snapshot) => set({ queueSnapshot: snapshot }),
    takeQueueSnapshotEvent: (payload) =>
      set((state) => ({ queueSnapshot: normalizeSnapshot(payload), queueSnapshotEvents: state.queueSnapshotEvents + 1 })),
    setProfiles: (profiles) => set({ profiles }),
    setProxies: (proxies) => set({ proxies }),
    setActiveProfileId: (id) => set({ activeProfileId: id }),
    setProfileSettings: (settings) => set({ profileSettings: settings }),
    setProfilesBaseDir: (folder) => set({ profilesBaseDir: folder }),
    setHeadless: (headless) => set({ headless }),
    setAutoStartEnabled: (enabled) => set({ autoStartEnabled: enabled }),
    setRestApiInfo: (info) => set({ restApiInfo: info }),
    setRunSelectedProfileIds: (ids) => set({ runSelectedProfileIds: ids }),
    setRunPageRunning: (running) => set({ runPageRunning: running }),

    openRuns: (flowId = null, runId = null, remount = false) =>
      set((state) => ({
        runsInitialFlowId: flowId,
        runsInitialRunId: runId,
        runsRemount: remount ? state.runsRemount + 1 : state.runsRemount,
        activePage: 'execution',
      })),
    openFlowById: (flowId) => set({ outsideFlow: null, pendingFlowId: flowId, activePage: 'runner' }),
    rerun: (run) => set({ outsideFlow: null, pendingRerun: run, activePage: 'runner' }),
    setOutsideFlow: (flow) => set({ outsideFlow: flow }),
    consumePendingFlow: () => set({ pendingFlowId: null }),
    consumePendingRerun: () => set({ pendingRerun: null }),

    loadProfileSettings: async () => {
      try {
        set({ profileSettings: await invoke<ProfileSettings>('get_profile_settings') });
      } catch (error) {
        reportFailure(error);
      }
    },
    loadLibraryItems: async () => {
      try {
        set({ libraryItems: asList<LibraryItem>(await invoke('list_library_items')) });
      } catch (error) {
        reportFailure(error);
      }
    },
    // One after the other; the first failure ends the sequence.
    loadProfilesAndCompanions: async () => {
      try {
        set({ profiles: asList<ProfileEntry>(await invoke('list_profiles')) });
        set({ activeProfileId: (await invoke<string | null>('get_active_profile_id')) ?? null });
        set({ profilesBaseDir: String((await invoke<string>('get_profiles_base_dir')) ?? '') });
        set({ headless: Boolean(await invoke<boolean>('get_headless_mode')) });
        set({ autoStartEnabled: Boolean(await invoke<boolean>('get_auto_start_enabled')) });
        set({ proxies: asList<ProxyEntry>(await invoke('list_proxies')) });
      } catch (error) {
        reportFailure(error);
      }
    },
    loadProxies: async () => {
      try {
        set({ proxies: asList<ProxyEntry>(await invoke('list_proxies')) });
      } catch {
        // A failed proxy reload keeps the list shown.
      }
    },
    loadWorkflows: async () => {
      try {
        set({ workflows: asList<WorkflowDefinition>(await invoke('list_workflows')) });
      } catch (error) {
        reportFailure(error);
      }
    },
    loadRestApiInfo: async () => {
      try {
        set({ restApiInfo: await invoke<RestApiInfo>('get_rest_api_info') });
      } catch (error) {
        reportFailure(error);
      }
    },
    loadQueueSnapshot: async () => {
      try {
        await fetchQueueSnapshot();
      } catch (error) {
        reportFailure(error);
      }
    },
    // An answer that is not a list, or a failure, gives an empty list and shows nothing.
    loadFlowFiles: async () => {
      try {
        set({ flowFiles: asList<FlowFileSummary>(await invoke('list_flow_files')) });
      } catch {
        set({ flowFiles: [] });
      }
    },
    refreshOpenBrowsers: async () => {
      try {
        const browsers = asList<OpenBrowserInfo>(await invoke('list_open_browsers'));
        set({ openBrowsers: browsers, openBrowserProfileIds: new Set(browsers.map((browser) => browser.profileId)) });
      } catch {
        // Ignored: the next refresh tries again.
      }
    },
    loadAppVersion: async () => {
      try {
        set({ appVersion: String((await app.getVersion()) ?? '') });
      } catch {
        set({ appVersion: '' });
      }
    },
    checkWorkerStatus: async () => {
      const turn = ++statusTurn;
      let status: WorkerStatus | null = null;
      try {
        status = await invoke<WorkerStatus>('worker_status');
      } catch {
        status = null;
      }
      if (turn === statusTurn) set({ workerStatus: status });
      return status;
    },
  };
});

// The one profile a run uses: the single profile ticked on the run page, otherwise the active profile.
export function effectiveProfileId(state: Pick<ShellState, 'runSelectedProfileIds' | 'activeProfileId'>): string | null {
  if (state.runSelectedProfileIds.length === 1) return state.runSelectedProfileIds[0];
  return state.activeProfileId;
}

// Reads a flow from the application's own worker, at the address and with the token the application gives.
// NOTE: Not from a fixed loopback port: when 3838 was taken the worker listens elsewhere, and whatever holds
// 3838 then (another program, another user's worker) is not where this application's flows are.
export function readWorkerFlow(flowId: string): Promise<unknown> {
  return workerClient.get(`/runner/flows/${segment(flowId)}`);
}

// Opens a flow named in Settings on the Workflows screen: the flow is read from the worker and handed over as
// the outside flow; whatever happens the Workflows screen is shown, and a failure leaves the outside flow as
// it was.
export async function openFlowFromSettings(
  flowId: string,
  readFlow: (flowId: string) => Promise<unknown> = readWorkerFlow,
): Promise<void> {
  try {
    const flow = await readFlow(flowId);
    useShellStore.getState().setOutsideFlow(flow);
  } catch {
    // The Workflows screen opens without it.
  } finally {
    useShellStore.getState().openPage('runner');
  }
}

// A snapshot from a command or an event, with its lists present.
export function normalizeSnapshot(value: unknown): QueueSnapshot {
  const snapshot = (value && typeof value === 'object' ? value : {}) as Partial<QueueSnapshot>;
  return {
    ...snapshot,
    items: asList<QueueTaskRecord>(snapshot.items),
    openBrowserProfileIds: asList<string>(snapshot.openBrowserProfileIds),
  };
}

// Shows a record of the selected task, unless the one shown is later: a reply read before the task's last
// change can arrive after the event that announced the change, and an event can arrive after a reply read later.
export function takeSelectedTaskRecord(task: QueueTaskRecord): void {
  const shell = useShellStore.getState();
  if (shell.selectedQueueTaskId !== task.id) return;
  const current = shell.queueTaskDetail;
  if (current?.id === task.id && isEarlierTaskRecord(task, current)) return;
  useShellStore.setState({ queueTaskDetail: task });
}

// Reads the queue's snapshot and shows it, unless a snapshot event came while it was read: the reply may have
// been read before the change that event announced, and every change is followed by an event of its own, so
// the events alone keep the queue current. Fails as the command does.
export async function fetchQueueSnapshot(): Promise<void> {
  const eventsBefore = useShellStore.getState().queueSnapshotEvents;
  const snapshot = normalizeSnapshot(await invoke('get_queue_snapshot'));
  if (useShellStore.getState().queueSnapshotEvents === eventsBefore) useShellStore.setState({ queueSnapshot: snapshot });
}

// Back to the state at start (for tests).
export function resetShellStore(): void {
  useShellStore.setState(initialState());
}
