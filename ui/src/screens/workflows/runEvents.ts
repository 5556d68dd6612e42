// The listener that carries the followed run's "runner-event"s into the run state. The shell holds it for as
// long as the interface lives, not the runner view: a run left in the background while the list or another page
// is shown must still reach its end, or its banner would say it runs long after it finished, every later run
// would be refused as busy, and the run's end would never be announced.
import { RELOAD_EVENT, Subscriptions } from '../../bridge';
import { workerRoutes } from '../../worker/routes';
import { belongsToRun, useRunStore } from './runState';

let registration: Promise<boolean> = Promise.resolve(false);

// The worker's record of a run in its history: {status, error, output_json, ...}.
export type RunLookup = (runId: string) => Promise<Record<string, unknown> | null>;

const lookUpRun: RunLookup = (runId) => workerRoutes.getExecution(runId);

// Starts listening; the function returned stops it. When the page is told it lost events, the followed run is
// looked up, since its end may have been among them.
export function followRunEvents(lookup: RunLookup = lookUpRun): () => void {
  const subscriptions = new Subscriptions();
  registration = subscriptions.listen('runner-event', (record) => {
    const state = useRunStore.getState();
    if (belongsToRun(record.payload, state.runId)) state.apply(record.payload);
  });
  void subscriptions.listen(RELOAD_EVENT, () => void settleFollowedRun(lookup));
  return () => subscriptions.dispose();
}

// The worker's words for a run that has not ended.
const UNFINISHED = new Set(['queued', 'pending', 'running']);

// Ends the followed run as its own events would have, when the worker's history says it has ended: its output
// (when the history has one), then its end, success or failure with the history's error. A run still going on,
// one the history cannot tell about, and one whose end arrived meanwhile are left as they are.
export async function settleFollowedRun(lookup: RunLookup = lookUpRun): Promise<void> {
  const { runId, running } = useRunStore.getState();
  if (!runId || !running) return;
  let row: Record<string, unknown> | null;
  try {
    row = await lookup(runId);
  } catch {
    return;
  }
  const status = typeof row?.status === 'string' ? row.status : null;
  if (status === null || UNFINISHED.has(status)) return;
  const now = useRunStore.getState();
  if (now.runId !== runId || !now.running) return;
  const output = row?.output_json;
  if (output !== undefined && output !== null) now.apply({ type: 'flow_output', output, run_id: runId });
  const error = typeof row?.error === 'string' && row.error ? { error: row.error } : {};
  useRunStore.getState().apply({ type: 'flow_done', success: status === 'done', ...error, run_id: runId });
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
