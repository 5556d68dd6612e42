// The run the interface follows, for the whole page rather than for the Workflows screen: the request it was
// started with (its flow, inputs and profile), from its start until the user closes it. The screen is left for
// another page at any moment, also in the middle of a run; the run stays reachable from every page (the banner
// of FollowedRunBanner), stoppable there, and a second run is refused while it goes on.
import { create } from 'zustand';
import { t } from '../../i18n';
import { useShellStore } from '../../shell/store';
import { useToastStore } from '../../shell/toasts';
import type { RunRequest } from './FlowDetail';
import { signalRun, stopRun } from './runCommands';
import { flowName, stoppedRun, useRunStore } from './runState';

interface FollowedRun {
  request: RunRequest | null;
  // Whether the runner view shows that run now; everywhere else its banner stands.
  shown: boolean;
  // A banner or a notice asked the Workflows screen to show the run, which it does when it is next drawn.
  showAsked: boolean;
}

export const useFollowedRun = create<FollowedRun>()(() => ({ request: null, shown: false, showAsked: false }));

// The run of `request`, started from its view, is the one followed from now on.
export function followRun(request: RunRequest): void {
  useFollowedRun.setState({ request, shown: true });
}

export function setFollowedRunShown(shown: boolean): void {
  if (useFollowedRun.getState().shown !== shown) useFollowedRun.setState({ shown });
}

// Opens the Workflows page on the followed run's view, without starting anything.
export function showFollowedRun(): void {
  if (!useFollowedRun.getState().request) return;
  useFollowedRun.setState({ showAsked: true });
  useShellStore.getState().openPage('runner');
}

// The request whose view was asked for, once: the screen that shows it takes it.
export function takeShowRequest(): RunRequest | null {
  const { request, showAsked } = useFollowedRun.getState();
  if (!showAsked) return null;
  useFollowedRun.setState({ showAsked: false });
  return request;
}

// The name of the followed run in its banner and notices: the flow's own name, title or id, else the flow id.
export function requestName(request: RunRequest): string {
  return flowName(request.flowJson) || request.flowId;
}

// Stops the followed run. The status says it stopped at once; what the worker answers to the stop (its last end
// event) keeps it so.
export function stopFollowedRun(): void {
  const state = useRunStore.getState();
  if (state.runId) stopRun(state.runId).catch((error) => console.warn('stop failed', error));
  state.patch(stoppedRun(state));
}

// Lets the worker close the run (failures ignored), forgets it and clears the run state.
export function closeFollowedRun(): void {
  const state = useRunStore.getState();
  if (state.runId) signalRun(state.runId, 'close').catch(() => undefined);
  useFollowedRun.setState({ request: null, showAsked: false });
  state.reset();
}

// Whether another run may start now. While the followed run goes on, the user is told so, with the way to it,
// and nothing starts; a followed run that has ended is closed to make room.
export function mayStartAnotherRun(): boolean {
  const { request } = useFollowedRun.getState();
  if (useRunStore.getState().running) {
    const name = request ? requestName(request) : flowName(useRunStore.getState().flowJson);
    useToastStore.getState().push('error', t('runner.live.busyTitle'), t('runner.live.busyDetail', { name }), {
      label: t('runner.live.view'),
      run: showFollowedRun,
    });
    return false;
  }
  if (request) closeFollowedRun();
  return true;
}
