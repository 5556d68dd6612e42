// The shell's handling of the worker's live stream, as the application relays it to every page: each event goes
// to the agent-request handler, which answers outside agents' requests and hands everything else to the run
// notices. The pages agree through the application's leases on which of them carries out each request. The
// handler is registered with the shell's own events, so that the shell counts as listening once it is.
import { RELOAD_EVENT, dialog, invoke } from '../bridge';
import { t } from '../i18n';
import { runNotices } from '../screens/notifications/desktopNotify';
import { refreshStore, removePendingUpdate, useAutoUpdate, useFlowStore, useUpdateHistory } from '../screens/store/storeState';
import { useTrustStore } from '../screens/workflows/trust';
import { createAgentRequestHandler, type AgentRequestDeps, type AgentRequestHandler } from '../worker/agentRequests';
import { workerClient } from '../worker/client';
import type { ExecutionEvent } from '../worker/stream';
import { LEASE_EVENT, WORKER_EXECUTION_EVENT, claimLease, openLeasedRequests, settleLease } from './pageLeases';
import { useShellStore } from './store';
import { toast } from './toasts';
import { addShellEvent } from './useShellLifecycle';

// An install made for an outside agent enters the Flow Store's update history. It is recorded before the
// store's entries are refreshed, so they still hold the version it replaced.
export function recordAgentStoreUpdate(entry: { slug: string; version: string; automatic: boolean }): void {
  const store = useFlowStore.getState();
  const before = store.installed.find((item) => item.slug === entry.slug)?.version ?? null;
  const name = store.catalog.find((flow) => flow.slug === entry.slug)?.name || entry.slug;
  useUpdateHistory.getState().add({ slug: entry.slug, name, from: before, to: entry.version, at: Date.now(), auto: entry.automatic });
}

export function shellAgentRequestDeps(): AgentRequestDeps {
  return {
    client: workerClient,
    invoke: (cmd, args = {}) => invoke(cmd, args),
    t,
    toastOk: (title, detail) => toast.ok(title, detail),
    toastInfo: (title, detail) => toast.info(title, detail),
    toastError: (title, detail) => toast.error(title, detail),
    confirm: (message, options) => dialog.confirm(message, options),
    dispatchWindowEvent: (name) => globalThis.window?.dispatchEvent(new CustomEvent(name)),
    warn: (message, detail) => console.warn(message, detail),
    storeAutoUpdateEnabled: () => useAutoUpdate.getState().enabled,
    recordStoreUpdate: recordAgentStoreUpdate,
    removeAvailableUpdate: (slug) => removePendingUpdate(slug),
    refreshStoreCatalog: () => refreshStore(),
    reloadTrust: () => useTrustStore.getState().refresh(),
    openFlowReview: (flowId, note, lease) => useTrustStore.getState().openReview(flowId, note, lease),
    closeFlowReviewIf: (flowId) => useTrustStore.getState().closeReviewIf(flowId),
    runNotices: (event) => runNotices.handle(event),
    reloadLibrary: () => useShellStore.getState().loadLibraryItems(),
    flowList: () => useShellStore.getState().flowFiles,
    reloadFlowList: () => useShellStore.getState().loadFlowFiles(),
    claimRequest: (lease) => claimLease(lease),
    settleRequest: (lease, status) => void settleLease(lease, status).catch((error) => console.warn('agent request not settled', error)),
  };
}

// One handler for the life of the page, so that what it remembers of requests lasts as long.
let handler: AgentRequestHandler | null = null;
const shellHandler = () => (handler ??= createAgentRequestHandler(shellAgentRequestDeps()));

addShellEvent(WORKER_EXECUTION_EVENT, (record) => {
  if (record.payload && typeof record.payload === 'object') shellHandler()(record.payload as ExecutionEvent);
});
addShellEvent(LEASE_EVENT, (record) => shellHandler().leaseWord(record.payload));
// Events the page was owed are lost: the requests still open that it may take are read again, and handled as if
// they had come.
addShellEvent(RELOAD_EVENT, () => {
  void openLeasedRequests().then((events) => {
    for (const event of events) if (event && typeof event === 'object') shellHandler()(event as ExecutionEvent);
  });
});
