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
  let pauses: number;

  async function follow(lookup: RunLookup) {
    transport = createMemoryTransport();
    setTransport(transport);
    stop = followRunEvents(
      async (runId) => {
        lookups.push(runId);
        return lookup(runId);
      },
      async () => {
        pauses += 1;
      },
    );
    await runEventsListening();
    useRunStore.setState({ ...emptyRunState(), runId: 'run_1', status: 'running', running: true });
  }

  beforeEach(() => {
    lookups = [];
    pauses = 0;
  });
  afterEach(() => {
    stop();
    setTransport(null);
  });

  it.each<[string, RunLookup, Partial<ReturnType<typeof useRunStore.getState>>]>([
    ['ended well', async () => ({ status: 'done', output_json: { response: 'ok' } }), { status: 'done', running: false, ends: 1, flowOutput: { response: 'ok' } }],
    ['failed', async () => ({ status: 'error', error: 'Timed out at step 2' }), { status: 'error', running: false, ends: 1, failure: 'Timed out at step 2' }],
    ['was stopped', async () => ({ status: 'cancelled', error: 'Stopped by user' }), { status: 'stopped', running: false, ends: 1, failure: null }],
    ['still runs', async () => ({ status: 'running' }), { status: 'running', running: true, ends: 0 }],
    ['cannot be looked up', () => Promise.reject('Worker /runner/executions/run_1 HTTP 404: not found'), { status: 'running', running: true, ends: 0 }],
  ])('ends the run as the worker\'s history says when it %s', async (_name, lookup, expected) => {
    await follow(lookup);
    transport.deliver(RELOAD_EVENT, null);
    await settle();
    expect(lookups).toEqual(['run_1']);
    expect(useRunStore.getState()).toMatchObject(expected);
  });

  // The history's answers, one per look-up, the last one repeated.
  const answers = (...rows: Record<string, unknown>[]): RunLookup => {
    let next = 0;
    return async () => rows[Math.min(next++, rows.length - 1)];
  };
  const DONE = { status: 'done', output_json: { response: 'ok' } };

  it("keeps the looked-up output of a run whose own end arrived while it was looked up, and the end as it came", async () => {
    const pending: ((row: Record<string, unknown>) => void)[] = [];
    await follow(() => new Promise((resolve) => pending.push(resolve)));
    transport.deliver(RELOAD_EVENT, null);
    await settle();
    transport.deliver('runner-event', { type: 'flow_done', success: true, run_id: 'run_1' });
    await settle();
    for (const answer of pending) answer({ status: 'error', error: 'late', output_json: { response: 'ok' } });
    await settle();
    expect(useRunStore.getState()).toMatchObject({ status: 'done', ends: 1, failure: null, flowOutput: { response: 'ok' } });
  });

  it.each<[string, Record<string, unknown>[], number, unknown]>([
    ['still ran when the events were lost', [{ status: 'running' }, DONE], 0, { response: 'ok' }],
    ['is written into the history a moment after its end', [{ status: 'running' }, { status: 'running' }, { status: 'running' }, DONE], 2, { response: 'ok' }],
    ['never reaches the history within the look-ups', [{ status: 'running' }], 4, null],
  ])('at its end, looks up again for its output a run that %s', async (_name, rows, expectedPauses, output) => {
    await follow(answers(...rows));
    transport.deliver(RELOAD_EVENT, null);
    await settle();
    expect(useRunStore.getState()).toMatchObject({ status: 'running', eventsMissed: true });
    transport.deliver('runner-event', { type: 'flow_done', success: true, run_id: 'run_1' });
    await settle();
    await settle();
    expect(useRunStore.getState()).toMatchObject({ status: 'done', ends: 1, flowOutput: output });
    expect(pauses).toBe(expectedPauses);
  });

  it('looks no run up at its end when no event was lost, nor any run when none is followed', async () => {
    await follow(answers(DONE));
    transport.deliver('runner-event', { type: 'flow_done', success: true, run_id: 'run_1' });
    await settle();
    expect(useRunStore.getState()).toMatchObject({ status: 'done', flowOutput: null });
    useRunStore.getState().reset();
    transport.deliver(RELOAD_EVENT, null);
    await settle();
    expect(lookups).toEqual([]);
  });
});
