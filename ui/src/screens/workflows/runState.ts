// The state of the one flow run the interface follows: node states, logs, screenshots, details, the flow's
// result and the prompts the run raises. Every page hears every run's "runner-event", so only the events that
// name the followed run update it (belongsToRun).
import { create } from 'zustand';

export type NodeState = 'idle' | 'running' | 'done' | 'error';
export type RunStatus = 'idle' | 'running' | 'done' | 'error' | 'stopped';

export const MAX_LOGS = 200;

export interface LogEntry {
  type: string;
  nodeId: string | null;
  message: string;
  time: number;
}

export interface NodeDetail {
  output?: unknown;
  duration?: number;
  error?: string;
}

export interface RunState {
  flowJson: unknown;
  runId: string | null;
  logs: LogEntry[];
  nstate: Record<string, NodeState>;
  screenshots: Record<string, string>;
  liveScreenshot: string | null;
  liveUrl: string | null;
  nodeDetails: Record<string, NodeDetail>;
  iterCounts: Record<string, number>;
  selectedNodeId: string | null;
  selectedIter: number | null;
  runTargetId: string | null;
  runTargetIter: number | null;
  status: RunStatus;
  running: boolean;
  paused: boolean;
  loginModal: { platform: string; message: string } | null;
  humanPauseMessage: string | null;
  flowOutput: unknown;
  // How many times the run has ended (a "flow_done" or an "error"). Events that arrive together are drawn in
  // one render, so a view that wants every end counts them rather than watching the status change.
  ends: number;
  // What the run failed with, from its last "error" or failed "flow_done"; null while it has not failed.
  failure: string | null;
  // The user asked the worker to stop the run: the end the worker answers with is a stop, not a failure.
  stopRequested: boolean;
  // The worker still holds the run, so signals reach it: from its "flow_start" until the application says its
  // stream ended ("flow_stream_end"). A worker may keep a finished run open for run-to-here.
  live: boolean;
  // The page was told it lost events while it followed this run: the run's result may have been among them, and
  // is read again from the worker's history.
  eventsMissed: boolean;
  lightboxSrc: string | null;
  collapsedGroups: ReadonlySet<string>;
}

export function emptyRunState(flowJson: unknown = null): RunState {
  return {
    flowJson,
    runId: null,
    logs: [],
    nstate: {},
    screenshots: {},
    liveScreenshot: null,
    liveUrl: null,
    nodeDetails: {},
    iterCounts: {},
    selectedNodeId: null,
    selectedIter: null,
    runTargetId: null,
    runTargetIter: null,
    status: 'idle',
    running: false,
    paused: false,
    loginModal: null,
    humanPauseMessage: null,
    flowOutput: null,
    ends: 0,
    failure: null,
    stopRequested: false,
    live: false,
    eventsMissed: false,
    lightboxSrc: null,
    collapsedGroups: new Set(),
  };
}

// The node key: the node id, or "{id}_{iteration}" for an event inside a loop round.
export function nodeKey(nodeId: string, iter?: number | null): string {
  return iter === undefined || iter === null ? nodeId : `${nodeId}_${iter}`;
}

// "run_{ms}_{six base-36 characters}".
export function makeRunId(now: number = Date.now(), random: () => number = Math.random): string {
  let suffix = '';
  while (suffix.length < 6) suffix += Math.floor(random() * 36).toString(36);
  return `run_${now}_${suffix}`;
}

const pushLog = (logs: LogEntry[], entry: LogEntry) => {
  const next = [...logs, entry];
  return next.length > MAX_LOGS ? next.slice(next.length - MAX_LOGS) : next;
};

const str = (value: unknown): string | null => (typeof value === 'string' && value !== '' ? value : null);

// What the view shows for a pause whose step gave no message of its own.
const PAUSE_WITHOUT_MESSAGE = 'Paused — waiting for user';

// Steps still marked as running when a run stops will not finish: they go back to idle.
function withoutRunningSteps(nstate: Readonly<Record<string, NodeState>>): Record<string, NodeState> {
  return Object.fromEntries(Object.entries(nstate).map(([key, state]) => [key, state === 'running' ? 'idle' : state]));
}

// The run as the user's stop leaves it; also how a stop the user asked for ends when the worker answers it.
export function stoppedRun(state: RunState): RunState {
  return {
    ...state,
    status: 'stopped',
    running: false,
    paused: false,
    stopRequested: true,
    nstate: withoutRunningSteps(state.nstate),
  };
}

// Applies one run event. Payloads that are not objects are ignored (with a console line).
export function applyRunEvent(state: RunState, payload: unknown, now: number = Date.now()): RunState {
  if (!payload || typeof payload !== 'object' || Array.isArray(payload)) {
    console.warn('[runner-event] Invalid payload:', payload);
    return state;
  }
  const event = payload as Record<string, unknown>;
  const type = String(event.type ?? '');
  const nodeId = str(event.node_id);
  const iter = typeof event.iter === 'number' ? event.iter : null;
  const message = str(event.message);
  const error = str(event.error);
  const errorPart = error ? `: ${error.slice(0, 80)}` : '';
  const text = nodeId ? `[${type}] ${nodeId}${message ? `: ${message}` : ''}${errorPart}` : `[${type}]${errorPart}`;
  let next: RunState = { ...state, logs: pushLog(state.logs, { type, nodeId, message: text, time: now }) };
  const key = nodeId ? nodeKey(nodeId, iter) : null;

  switch (type) {
    case 'node_start':
      if (key) next = { ...next, nstate: { ...next.nstate, [key]: 'running' }, selectedNodeId: nodeId, selectedIter: iter };
      break;
    case 'node_done':
      if (key) {
        next = { ...next, nstate: { ...next.nstate, [key]: 'done' } };
        if (event.output !== undefined)
          next.nodeDetails = {
            ...next.nodeDetails,
            [key]: { ...next.nodeDetails[key], output: event.output, duration: event.duration_ms as number },
          };
      }
      break;
    case 'node_error':
      if (key)
        next = {
          ...next,
          nstate: { ...next.nstate, [key]: 'error' },
          nodeDetails: { ...next.nodeDetails, [key]: { ...next.nodeDetails[key], error: error ?? message ?? '' } },
        };
      break;
    case 'screenshot': {
      const data = str(event.data);
      if (data) {
        next = { ...next, liveScreenshot: data, liveUrl: str(event.url) ?? next.liveUrl };
        if (key) next.screenshots = { ...next.screenshots, [key]: data };
      }
      break;
    }
    case 'loop_iter_start':
      if (nodeId && iter !== null) next = { ...next, iterCounts: { ...next.iterCounts, [nodeId]: iter + 1 } };
      break;
    case 'login_required':
      next = { ...next, loginModal: { platform: str(event.platform) ?? '', message: message ?? '' }, paused: true };
      break;
    case 'human_pause':
      next = { ...next, humanPauseMessage: message ?? PAUSE_WITHOUT_MESSAGE, paused: true };
      break;
    case 'browser_launched':
      next = { ...next, logs: pushLog(next.logs, { type: 'info', nodeId: null, message: '[browser_launched] Browser started successfully', time: now }) };
      break;
    case 'flow_start':
      next = { ...next, status: 'running', running: true, live: true };
      break;
    case 'flow_output':
      if (event.output !== undefined) {
        const json = JSON.stringify(event.output) ?? '';
        next = {
          ...next,
          flowOutput: event.output,
          logs: pushLog(next.logs, { type: 'output', nodeId: null, message: `[flow_output] ${json.slice(0, 200)}`, time: now }),
        };
      }
      break;
    case 'flow_done':
      if (event.success !== true && (next.stopRequested || event.stopped === true)) next = { ...stoppedRun(next), ends: next.ends + 1 };
      else {
        next = { ...next, status: event.success === true ? 'done' : 'error', running: false, paused: false, ends: next.ends + 1 };
        if (event.success !== true) next.failure = error ?? message ?? next.failure;
      }
      break;
    case 'error':
      if (next.stopRequested) next = { ...stoppedRun(next), ends: next.ends + 1 };
      else next = { ...next, status: 'error', running: false, ends: next.ends + 1, failure: error ?? message ?? next.failure };
      break;
    case 'flow_stream_end':
      // A stream that ends under a run still marked as running (cut off, or a run-to the worker did not take)
      // ends the run there; nothing more will come of it.
      next = { ...next, live: false };
      if (next.running) next = next.stopRequested ? { ...stoppedRun(next), ends: next.ends + 1 } : { ...next, status: 'error', running: false, paused: false, ends: next.ends + 1 };
      break;
    default:
      break;
  }
  return next;
}

// Whether a "runner-event" belongs to the run the state follows. The application names the run in each event
// (`run_id`); an event of another run (one left behind by a reload or a clear, or started in another tab) and
// any event while no run is followed are left out. A payload that is no object goes on, to be reported.
export function belongsToRun(payload: unknown, runId: string | null): boolean {
  if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return true;
  const named = (payload as { run_id?: unknown }).run_id;
  return runId !== null && typeof named === 'string' && named === runId;
}

// The name a flow is called by in the interface's messages: its own name, title or id, else nothing.
export function flowName(flowJson: unknown): string {
  const json = (flowJson && typeof flowJson === 'object' ? flowJson : {}) as Record<string, unknown>;
  for (const field of ['name', 'title', 'id']) {
    const value = json[field];
    if (typeof value === 'string' && value.trim()) return value.trim();
  }
  return '';
}

export interface Announcement {
  key: string;
  params: Record<string, string>;
}

const firstLine = (text: string | null): string => (text ?? '').split(/\r?\n/).map((line) => line.trim()).find((line) => line !== '') ?? '';

// What a screen reader is told when the followed run moves from `before` to `after`: that it started, waits
// for the user, finished or failed (with the first line of its failure); null when there is nothing to say.
// A stop is said as a stop, once, whether the user or the worker ended the run so; a clear says nothing.
export function runAnnouncement(before: RunState, after: RunState): Announcement | null {
  if (after.runId === null) return null;
  const name = flowName(after.flowJson) || 'workflow';
  const newRun = after.runId !== before.runId;
  if (after.status === 'stopped') return before.status === 'stopped' && !newRun ? null : { key: 'runner.announce.stopped', params: { name } };
  // A failing run may end twice (its "error", then a failed "flow_done"): the second end changes nothing to say.
  const ended = after.ends > before.ends && (before.running || before.status !== after.status);
  if (ended || (after.status === 'error' && before.status !== 'error')) {
    if (after.status === 'done') return { key: 'runner.announce.done', params: { name } };
    if (after.status === 'error') {
      const error = firstLine(after.failure);
      return error ? { key: 'runner.announce.failed', params: { name, error } } : { key: 'runner.announce.failedPlain', params: { name } };
    }
  }
  if (after.running && (newRun || !before.running)) return { key: 'runner.announce.started', params: { name } };
  if (after.paused && !before.paused) {
    const login = after.loginModal;
    const message = firstLine(login ? login.message : after.humanPauseMessage === PAUSE_WITHOUT_MESSAGE ? null : after.humanPauseMessage);
    if (message) return { key: 'runner.announce.waiting', params: { name, message } };
    // Without a message of the run's own, what it waits for is said in the interface's language.
    return { key: login ? 'runner.announce.waitingLogin' : 'runner.announce.waitingPlain', params: { name } };
  }
  return null;
}

// A flow needs a browser when any node opens a session or a page.
export function needsBrowser(flowJson: unknown): boolean {
  const nodes = (flowJson as { nodes?: unknown } | null)?.nodes;
  const list = Array.isArray(nodes) ? nodes : nodes && typeof nodes === 'object' ? Object.values(nodes) : [];
  return list.some((node) => {
    const type = (node as { type?: unknown } | null)?.type;
    return type === 'browser_session' || type === 'goto';
  });
}

// Empty text, 0, false and absent count as empty for a required input.
export function isEmptyValue(value: unknown): boolean {
  return value === undefined || value === null || value === '' || value === 0 || value === false;
}

export interface StepEntry {
  key: string;
}

// The run-to-here label of the entry at `index`, given the index of the last done entry (-1 for none).
export function runToLabel(index: number, lastDone: number): { key: string; count?: number } {
  if (index < 0) return { key: 'runner.node.run' };
  if (lastDone < 0) return index === 0 ? { key: 'runner.node.runThis' } : { key: 'runner.node.runN', count: index + 1 };
  if (index <= lastDone) return { key: 'runner.node.rerunThis' };
  if (index === lastDone + 1) return { key: 'runner.node.runThis' };
  return { key: 'runner.node.runN', count: index - lastDone };
}

// The signal that runs the steps up to the entry at `index`, and the keys whose state goes back to idle.
export function runToPlan(keys: readonly string[], index: number, lastDone: number): { signal: string; reset: string[] } {
  const target = keys[index];
  if (lastDone >= 0 && lastDone >= index - 1) return { signal: `run_from:${target}:stop:${target}`, reset: [target] };
  const start = lastDone + 1;
  const signal = start === index ? `run_from:${target}` : `run_from:${keys[start]}:stop:${target}`;
  return { signal, reset: keys.slice(start, index + 1) };
}

// The last index whose state is done, or -1.
export function lastDoneIndex(keys: readonly string[], nstate: Readonly<Record<string, NodeState>>): number {
  for (let index = keys.length - 1; index >= 0; index--) if (nstate[keys[index]] === 'done') return index;
  return -1;
}

interface RunStore extends RunState {
  apply: (payload: unknown) => void;
  reset: () => void;
  setFlow: (flowJson: unknown) => void;
  patch: (fields: Partial<RunState>) => void;
}

export const useRunStore = create<RunStore>()((set) => ({
  ...emptyRunState(),
  apply: (payload) => set((state) => applyRunEvent(state, payload)),
  reset: () => set((state) => emptyRunState(state.flowJson)),
  setFlow: (flowJson) => set({ flowJson }),
  patch: (fields) => set(fields),
}));
