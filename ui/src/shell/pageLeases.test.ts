import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PAGE_ID, setTransport } from '../bridge';
import { createMemoryTransport, type MemoryTransport } from '../bridge/memory';
import { t } from '../i18n';
import { CLAIM_PATIENCE_MS, carryOutOnce, claimLease, openLeasedRequests } from './pageLeases';

// The application's answers to this page's claims, one per claim (the last one repeats); a function answer may throw,
// as a call that fails does.
let answers: (() => unknown)[];
let transport: MemoryTransport;
// Whether the page's event stream is open; a claim waits for it before trying again.
let streamOpen: { resolve: () => void; promise: Promise<void> };

function stream() {
  let resolve!: () => void;
  const promise = new Promise<void>((settle) => (resolve = settle));
  return { resolve, promise };
}

beforeEach(() => {
  vi.useFakeTimers();
  streamOpen = stream();
  transport = createMemoryTransport({
    commands: {
      claim_page_lease: () => (answers.length > 1 ? answers.shift()! : answers[0])(),
      settle_page_lease: () => true,
      list_page_leases: (args) => [{ type: 'proxy_change_request', request_id: 'r1', page: args.page }],
    },
  });
  transport.connected = () => streamOpen.promise;
  setTransport(transport);
});

afterEach(() => {
  setTransport(null);
  vi.useRealTimers();
});

const claims = () => transport.calls.filter((call) => call.cmd === 'claim_page_lease').length;

describe('a claim of a lease', () => {
  it('that could not be made is made again once the page stream is back, and is never taken for an answer', async () => {
    answers = [
      () => Promise.reject('Failed to fetch'),
      () => ({ state: 'away', round: 0 }),
      () => ({ state: 'held', round: 2 }),
    ];
    const claim = claimLease('agent:proxy:r1');
    await vi.advanceTimersByTimeAsync(5_000);
    // The stream is not back yet: the page waits rather than asking into the void.
    expect(claims()).toBe(1);
    streamOpen.resolve();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(await claim).toEqual({ state: 'held', round: 2 });
    expect(claims()).toBe(3);
  });

  it('that still cannot be made once the patience is spent says so', async () => {
    answers = [() => Promise.reject('Failed to fetch')];
    streamOpen.resolve();
    const claim = claimLease('agent:proxy:r1');
    await vi.advanceTimersByTimeAsync(CLAIM_PATIENCE_MS + 1_000);
    expect(await claim).toEqual({ state: 'unclaimed', round: 0 });
  });

  it.each<[string, unknown, boolean | string]>([
    ['granted: the work is done here', { state: 'granted', round: 1 }, true],
    ['held by another page: nothing is done here', { state: 'held', round: 1 }, false],
    ['settled already: nothing is done here', { state: 'settled', round: 1 }, false],
    ['unknown to the application: the person is told', { state: 'unknown', round: 0 }, 'pageLease.unknown'],
  ])('answered %s', async (_, answer, outcome) => {
    answers = [() => answer];
    let worked = 0;
    const carried = carryOutOnce('question:folder-grant:1', async () => {
      worked += 1;
      return 'granted';
    });
    if (typeof outcome === 'string') await expect(carried).rejects.toBe(t(outcome));
    else await expect(carried).resolves.toBe(outcome);
    expect(worked).toBe(outcome === true ? 1 : 0);
  });
});

it('lists the open requests this page may take, for a page that lost events', async () => {
  expect(await openLeasedRequests()).toEqual([{ type: 'proxy_change_request', request_id: 'r1', page: PAGE_ID }]);
});
