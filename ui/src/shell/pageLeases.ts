// What one request asks of the pages (an outside agent's request, a dialog a run opens on every page, an engine
// install) is answered once, by the page that holds its lease: the application offers the lease with the
// request (its key rides in the event as `lease`), a page claims it before it acts and settles it once done, and
// the application tells every page, with the event "page-lease", when a lease was taken ("held"), done
// ("settled", with the status of what was done) or given back because its page went ("released"). A page holds
// a lease as long as it lives: through a moment without connection, until its tab closes or reloads.
//
// A claim that could not be made (the call failed, or the application had lost this page's event stream) is
// never taken for an answer: the page claims again once its stream is back, and says that it could not when it
// still cannot.
import { PAGE_ID, connected, invoke } from '../bridge';
import { t } from '../i18n';

export const LEASE_EVENT = 'page-lease';
// The worker's live stream, as the application passes it on to the pages.
export const WORKER_EXECUTION_EVENT = 'worker-execution-event';

// What a claim came to: the application's answer ("unknown": it holds no such lease, never offered or already
// forgotten), or "unclaimed" when the page could not make the claim in CLAIM_PATIENCE_MS.
export type LeaseState = 'granted' | 'held' | 'settled' | 'unknown' | 'unclaimed';

export interface LeaseClaim {
  state: LeaseState;
  // The round of the request (an agent's request opened again after nobody answered it is a new round): a
  // question asked for the lease is shared by the pages that hold it in turn within one round.
  round: number;
}

export interface LeaseWord {
  key: string;
  state: 'held' | 'settled' | 'released';
  status: string;
  page: string;
}

const ANSWERS: readonly string[] = ['granted', 'held', 'settled', 'unknown'];

// How long a page goes on claiming while it cannot reach the application or its stream is not back, and the
// pause between two tries.
export const CLAIM_PATIENCE_MS = 30_000;
export const CLAIM_RETRY_MS = 1_000;

const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// Claims a lease for this page. A claim the application could not take (the call failed, or it answered that
// the page is away: it has no event stream of the page) is made again once the page's stream is open, and a
// pause later, until CLAIM_PATIENCE_MS have passed.
export async function claimLease(key: string, patienceMs = CLAIM_PATIENCE_MS): Promise<LeaseClaim> {
  const deadline = Date.now() + patienceMs;
  for (;;) {
    const reply = (await invoke('claim_page_lease', { key, page: PAGE_ID }).catch(() => null)) as Partial<LeaseClaim> | null;
    const state = String(reply?.state ?? '');
    if (ANSWERS.includes(state)) return { state: state as LeaseState, round: typeof reply?.round === 'number' ? reply.round : 0 };
    const left = deadline - Date.now();
    if (left <= 0) return { state: 'unclaimed', round: 0 };
    const streamBack = connected().catch(() => undefined);
    await Promise.race([Promise.all([streamBack, pause(Math.min(CLAIM_RETRY_MS, left))]), pause(left)]);
  }
}

// What a page says when it could not answer through a lease: the application no longer waits for the answer, or
// the page could not reach it.
export function claimFailureText(state: LeaseState): string {
  return state === 'unknown' ? t('pageLease.unknown') : t('pageLease.unclaimed');
}

// Resolves with whether the settlement was taken (false when another page holds the lease).
export async function settleLease(key: string, status: string): Promise<boolean> {
  return (await invoke('settle_page_lease', { key, page: PAGE_ID, status })) === true;
}

// The key of the question asked for a lease in one round, which the pages holding it in turn share.
export function sharedQuestionKey(key: string, round: number): string {
  return `${key}#${round}`;
}

// The lease an event carries, or null.
export function leaseOf(event: unknown): string | null {
  const lease = event && typeof event === 'object' ? (event as { lease?: unknown }).lease : null;
  return typeof lease === 'string' && lease ? lease : null;
}

export function leaseWord(payload: unknown): LeaseWord | null {
  const word = (payload && typeof payload === 'object' ? payload : {}) as Record<string, unknown>;
  if (typeof word.key !== 'string' || !word.key) return null;
  if (word.state !== 'held' && word.state !== 'settled' && word.state !== 'released') return null;
  return {
    key: word.key,
    state: word.state,
    status: typeof word.status === 'string' ? word.status : '',
    page: typeof word.page === 'string' ? word.page : '',
  };
}

// Whether a word is about a lease this page does not hold itself.
export function fromAnotherPage(word: LeaseWord): boolean {
  return word.page !== PAGE_ID;
}

// The events of the open requests this page may still take, for a page told that it lost events: the ones it
// missed are carried out as if they had come.
export async function openLeasedRequests(): Promise<unknown[]> {
  const events = await invoke('list_page_leases', { page: PAGE_ID }).catch(() => []);
  return Array.isArray(events) ? events : [];
}

// Carries out what a page was asked through a lease, if this page is the one to do it: the work runs only when
// the claim is granted (or when the request came without a lease), and the status it resolves with settles the
// lease; work that fails leaves the lease with this page, which may try again. Resolves with whether this page
// did it: false when another page did or does it. Rejects with what to tell the person when the page could not
// claim it, and with the work's failure.
export async function carryOutOnce(lease: string | null, work: () => Promise<string>): Promise<boolean> {
  if (!lease) {
    await work();
    return true;
  }
  const claim = await claimLease(lease);
  if (claim.state === 'held' || claim.state === 'settled') return false;
  if (claim.state !== 'granted') throw claimFailureText(claim.state);
  const status = await work();
  await settleLease(lease, status).catch(() => false);
  return true;
}
