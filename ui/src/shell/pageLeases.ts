// What one request asks of the pages (an outside agent's request, a dialog a run opens on every page, an engine
// install) is answered once, by the page that holds its lease: the application offers the lease with the
// request (its key rides in the event as `lease`), a page claims it before it acts and settles it once done, and
// the application tells every page, with the event "page-lease", when a lease was taken ("held"), done
// ("settled", with the status of what was done) or given back because its page went ("released"). A page holds
// a lease only while its event stream is open: a tab closed or reloaded gives it back at once.
import { PAGE_ID, invoke } from '../bridge';

export const LEASE_EVENT = 'page-lease';
// The worker's live stream, as the application passes it on to the pages.
export const WORKER_EXECUTION_EVENT = 'worker-execution-event';

export type LeaseState = 'granted' | 'held' | 'settled' | 'unknown';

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

const LEASE_STATES: readonly LeaseState[] = ['granted', 'held', 'settled', 'unknown'];

export async function claimLease(key: string): Promise<LeaseClaim> {
  const reply = (await invoke('claim_page_lease', { key, page: PAGE_ID })) as Partial<LeaseClaim> | null;
  const state = LEASE_STATES.includes(reply?.state as LeaseState) ? (reply!.state as LeaseState) : 'unknown';
  return { state, round: typeof reply?.round === 'number' ? reply.round : 0 };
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

// Claims a lease; when the application cannot be asked the page acts as if granted, since whatever it does then
// fails the same way and says so.
export function claimOrAct(key: string): Promise<LeaseClaim> {
  return claimLease(key).catch(() => ({ state: 'granted' as const, round: 0 }));
}

// Carries out what a page was asked through a lease, if this page is the one to do it: the work runs only when
// the claim is granted (or when the request came without a lease), and the status it resolves with settles the
// lease; work that fails leaves the lease with this page, which may try again. Resolves with whether this page
// did it.
export async function carryOutOnce(lease: string | null, work: () => Promise<string>): Promise<boolean> {
  if (!lease) {
    await work();
    return true;
  }
  const claim = await claimOrAct(lease);
  if (claim.state !== 'granted') return false;
  const status = await work();
  await settleLease(lease, status).catch(() => false);
  return true;
}
