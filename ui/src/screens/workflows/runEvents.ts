// The listener that carries the followed run's "runner-event"s into the run state. The shell holds it for as
// long as the interface lives, not the runner view: a run left in the background while the list or another page
// is shown must still reach its end, or its banner would say it runs long after it finished, every later run
// would be refused as busy, and the run's end would never be announced.
import { RELOAD_EVENT, Subscriptions } from '../../bridge';
import { workerRoutes } from '../../worker/routes';
import { belongsToRun, useRunStore, type RunState } from './runState';

let registration: Promise<boolean> = Promise.resolve(false);

// The worker's record of a run in its history: {status, error, output_json, ...}.
export type RunLookup = (runId: string) => Promise<Record<string, unknown> | null>;

const lookUpRun: RunLookup = (runId) => workerRoutes.getExecution(runId);

// Waits `ms` milliseconds; tests pass their own.
export type Pause = (ms: number) => Promise<void>;

const pauseFor: Pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Starts listening; the function returned stops it. When the page is told it lost events, the followed run is
// looked up, since its end or its result may have been among them; and once such a run has ended without a
// result, it is looked up again for its result, however late that is.
export function followRunEvents(lookup: RunLookup = lookUpRun, pause: Pause = pauseFor): () => void {
  const subscriptions = new Subscriptions();
  registration = subscriptions.listen('runner-event', (record) => {
    const before = useRunStore.getState();
    if (!belongsToRun(record.payload, before.runId)) return;
    before.apply(record.payload);
    const after = useRunStore.getState();
    const type = (record.payload as { type?: unknown } | null)?.type;
    if ((after.ends > before.ends || type === 'flow_stream_end') && awaitsLostResult(after)) void settleFollowedRun(lookup, pause);
  });
  void subscriptions.listen(RELOAD_EVENT, () => {
    if (useRunStore.getState().runId !== null) useRunStore.getState().patch({ eventsMissed: true });
    void settleFollowedRun(lookup, pause);
  });
  return () => subscriptions.dispose();
}

// The worker's words for a run that has not ended.
const UNFINISHED = new Set(['queued', 'pending', 'running']);
// The worker writes a run's end into its history as its stream closes, which can be a moment after the page read
// the end: a run that has ended here and not yet there is looked up again, this many times, this far apart.
export const ENDED_LOOKUPS = 5;
export const ENDED_LOOKUP_PAUSE_MS = 1_000;

const missing = (value: unknown) => value === null || value === undefined;

// A run that ended without a result after the page lost some of its events: its result may be among them.
const awaitsLostResult = (state: RunState) => state.eventsMissed && !state.running && missing(state.flowOutput);

// Completes the followed run from the worker's history, as its own events would have: its output when the page
// has none (also once the run's end has arrived here meanwhile), then its end when the page still has it running,
// success or failure with the history's error. A run still going on at the worker is left to its own end, and
// one the history cannot tell about is left as it is.
export async function settleFollowedRun(lookup: RunLookup = lookUpRun, pause: Pause = pauseFor): Promise<void> {
  const start = useRunStore.getState();
  const runId = start.runId;
  if (!runId || !(start.running || awaitsLostResult(start))) return;
  for (let attempt = 1; ; attempt++) {
    let row: Record<string, unknown> | null;
    try {
      row = await lookup(runId);
    } catch {
      return;
    }
    const status = typeof row?.status === 'string' ? row.status : null;
    const now = useRunStore.getState();
    if (status === null || now.runId !== runId) return;
    if (UNFINISHED.has(status)) {
      if (now.running || attempt >= ENDED_LOOKUPS) return;
      await pause(ENDED_LOOKUP_PAUSE_MS);
      continue;
    }
    const output = row?.output_json;
    if (!missing(output) && missing(now.flowOutput)) now.apply({ type: 'flow_output', output, run_id: runId });
    if (!useRunStore.getState().running) return;
    const error = typeof row?.error === 'string' && row.error ? { error: row.error } : {};
    // A run stopped elsewhere (another tab, the API, the agent) ends as stopped, not as failed.
    const stopped = status === 'cancelled' ? { stopped: true } : {};
    useRunStore.getState().apply({ type: 'flow_done', success: status === 'done', ...error, ...stopped, run_id: runId });
    return;
  }
}

// Resolves once the listener stands (false when it could not be registered). A run starts only then: the
// page's event stream may still be opening, and events sent before it is open reach nobody. A registration
// that was dropped while pending (the screen shown again at once) gives way to the one that replaced it.
export async function runEventsListening(): Promise<boolean> {
  for (;;) {
    const awaited = registration;
    const accepted = await awaited;
    if (accepted || awaited === registration) return accepted;
  }
}
