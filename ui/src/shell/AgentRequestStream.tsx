// The shell's one subscription to the worker's live run stream: every event goes to the agent-request
// handler, which answers outside agents' requests and hands everything else to the run notices.
import { useMemo } from 'react';
import { dialog, invoke } from '../bridge';
import { t } from '../i18n';
import { runNotices } from '../screens/notifications/desktopNotify';
import { useFlowAutoUpdateStore } from '../screens/settings/flowAutoUpdate';
import { useTrustStore } from '../screens/workflows/trust';
import { createAgentRequestHandler, type AgentRequestDeps } from '../worker/agentRequests';
import { workerClient } from '../worker/client';
import { useExecutionStream } from '../worker/stream';
import { useShellStore } from './store';
import { toast } from './toasts';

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
    storeAutoUpdateEnabled: () => useFlowAutoUpdateStore.getState().enabled,
    // The Flow Store keeps no update history or catalogue of its own yet; these become its calls once it does.
    recordStoreUpdate: () => undefined,
    removeAvailableUpdate: () => undefined,
    refreshStoreCatalog: async () => undefined,
    reloadTrust: () => useTrustStore.getState().refresh(),
    openFlowReview: (flowId, note) => useTrustStore.getState().openReview(flowId, note),
    closeFlowReviewIf: (flowId) => useTrustStore.getState().closeReviewIf(flowId),
    runNotices: (event) => runNotices.handle(event),
    reloadLibrary: () => useShellStore.getState().loadLibraryItems(),
    flowList: () => useShellStore.getState().flowFiles,
    reloadFlowList: () => useShellStore.getState().loadFlowFiles(),
  };
}

// Draws nothing; mounted once at the shell's root so request ids are remembered for the life of the page.
export function AgentRequestStream() {
  const handler = useMemo(() => createAgentRequestHandler(shellAgentRequestDeps()), []);
  useExecutionStream(handler);
  return null;
}
