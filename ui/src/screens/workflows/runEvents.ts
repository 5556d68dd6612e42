// The listener that carries the followed run's "runner-event"s into the run state. The Workflows screen holds
// it for as long as it is shown, not the runner view: a run left in the background while the list is shown must still
// reach its end there, or its banner would say it runs long after it finished and every later run would be
// refused as busy.
import { Subscriptions } from '../../bridge';
import { belongsToRun, useRunStore } from './runState';

let registration: Promise<boolean> = Promise.resolve(false);

// Starts listening; the function returned stops it.
export function followRunEvents(): () => void {
  const subscriptions = new Subscriptions();
  registration = subscriptions.listen('runner-event', (record) => {
    const state = useRunStore.getState();
    if (belongsToRun(record.payload, state.runId)) state.apply(record.payload);
  });
  return () => subscriptions.dispose();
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
