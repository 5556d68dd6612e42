// The run commands of the application the runner view sends.
import { invoke } from '../../bridge';

export { invoke };
export { useBridgeEvent } from '../../bridge';

export function stopRun(runId: string): Promise<unknown> {
  return invoke('stop_workflow_run', { runId });
}

export function signalRun(runId: string, signal: string): Promise<unknown> {
  return invoke('signal_workflow_run', { runId, signal });
}
