// The shell's one subscription to the worker's live run stream: every event goes to the agent-request
// handler, which answers outside agents' requests and hands everything else to the run notices. The pages
// agree through the application on which of them carries out each request.
import { useMemo } from 'react';
import { dialog, emit, invoke, useBridgeEvent } from '../bridge';
import { t } from '../i18n';
import { runNotices } from '../screens/notifications/desktopNotify';
import { refreshStore, removePendingUpdate, useAutoUpdate, useFlowStore, useUpdateHistory } from '../screens/store/storeState';
import { useTrustStore } from '../screens/workflows/trust';
import { AGENT_REQUEST_SETTLED, createAgentRequestHandler, type AgentRequestDeps } from '../worker/agentRequests';
import { workerClient } from '../worker/client';
import { useExecutionStream } from '../worker/stream';
import { useShellStore } from './store';
import { toast } from './toasts';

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
    openFlowReview: (flowId, note) => useTrustStore.getState().openReview(flowId, note),
    closeFlowReviewIf: (flowId) => useTrustStore.getState().closeReviewIf(flowId),
    runNotices: (event) => runNotices.handle(event),
    reloadLibrary: () => useShellStore.getState().loadLibraryItems(),
    flowList: () => useShellStore.getState().flowFiles,
    reloadFlowList: () => useShellStore.getState().loadFlowFiles(),
    claimRequest: async (requestId) => (await invoke('claim_agent_request', { requestId })) === true,
    tellRequestSettled: (requestId, status) =>
      void emit(AGENT_REQUEST_SETTLED, { request_id: requestId, status }).catch((error) => console.warn('agent request settlement not told', error)),
  };
}

// Draws nothing; mounted once at the shell's root so request ids are remembered for the life of the page.
export function AgentRequestStream() {
  const handler = useMemo(() => createAgentRequestHandler(shellAgentRequestDeps()), []);
  useExecutionStream(handler);
  useBridgeEvent(AGENT_REQUEST_SETTLED, (record) => handler.settledElsewhere(record.payload));
  return null;
}
