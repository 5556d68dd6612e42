import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { RELOAD_EVENT, setTransport } from '../../bridge';
import { createMemoryTransport, type MemoryTransport } from '../../bridge/memory';
import { followRunEvents, runEventsListening, type RunLookup } from './runEvents';
import { emptyRunState, useRunStore } from './runState';

const settle = async () => {
  for (let round = 0; round < 5; round++) await new Promise((resolve) => setTimeout(resolve, 0));
};

describe('the followed run when the page lost events', () => {
  let transport: MemoryTransport;
  let stop: () => void = () => undefined;
  let lookups: string[];

  async function follow(lookup: RunLookup) {
    transport = createMemoryTransport();
    setTransport(transport);
    stop = followRunEvents(async (runId) => {
      lookups.push(runId);
      return lookup(runId);
    });
    await runEventsListening();
    useRunStore.setState({ ...emptyRunState(), runId: 'run_1', status: 'running', running: true });
  }

  beforeEach(() => {
    lookups = [];
  });
  afterEach(() => {
    stop();
    setTransport(null);
  });

  it.each<[string, RunLookup, Partial<ReturnType<typeof useRunStore.getState>>]>([
    ['ended well', async () => ({ status: 'done', output_json: { response: 'ok' } }), { status: 'done', running: false, ends: 1, flowOutput: { response: 'ok' } }],
    ['failed', async () => ({ status: 'error', error: 'Timed out at step 2' }), { status: 'error', running: false, ends: 1, failure: 'Timed out at step 2' }],
    ['was stopped', async () => ({ status: 'cancelled' }), { status: 'error', running: false, ends: 1 }],
    ['still runs', async () => ({ status: 'running' }), { status: 'running', running: true, ends: 0 }],
    ['cannot be looked up', () => Promise.reject('Worker /runner/executions/run_1 HTTP 404: not found'), { status: 'running', running: true, ends: 0 }],
  ])('ends the run as the worker\'s history says when it %s', async (_name, lookup, expected) => {
    await follow(lookup);
    transport.deliver(RELOAD_EVENT, null);
    await settle();
    expect(lookups).toEqual(['run_1']);
    expect(useRunStore.getState()).toMatchObject(expected);
  });

  it('leaves a run alone whose own end arrived while it was looked up, and looks up no run when none runs', async () => {
    let answer!: (row: Record<string, unknown>) => void;
    await follow(() => new Promise((resolve) => (answer = resolve)));
    transport.deliver(RELOAD_EVENT, null);
    await settle();
    transport.deliver('runner-event', { type: 'flow_done', success: true, run_id: 'run_1' });
    answer({ status: 'error', error: 'late' });
    await settle();
    expect(useRunStore.getState()).toMatchObject({ status: 'done', ends: 1, failure: null });

    transport.deliver(RELOAD_EVENT, null);
    await settle();
    expect(lookups).toEqual(['run_1']);
  });
});
