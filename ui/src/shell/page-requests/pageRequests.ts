// What the page does for the application when Zolta runs without a window: the application sends a request
// ("page-request" {id, kind, params}) wherever a desktop would show a dialog, a picker, a link, a folder or a
// notice, and this page answers it through `answer_page_request`. Several pages may be open; the first answer
// wins and "page-request-closed" {id, page} tells every page to put away what it shows for that request.
//
// Requests a person answers (message boxes and pickers) stay shown until answered. Links, folder paths, files and
// the notification settings are shown as cards: answered as soon as they are on screen, and kept only by the
// page whose answer won until the person closes them. A link, or a file the page may read through the asset
// route, opens in a new tab instead when the person just acted on this page. Notices and the notices' permission are answered at once
// through the browser's Notification API.
import { create } from 'zustand';
import { PAGE_ID, RELOAD_EVENT, Subscriptions, assetUrl, errorText, invoke } from '../../bridge';
import { t } from '../../i18n';

export const REQUEST_EVENT = 'page-request';
export const CLOSED_EVENT = 'page-request-closed';

export type BrowserPermission = 'granted' | 'denied' | 'default';

export interface PageRequest {
  id: string;
  kind: string;
  params: Record<string, unknown>;
}

export interface ShownRequest {
  request: PageRequest;
  // A card that this page already answered; it stays until the person closes it.
  answered: boolean;
}

interface PageRequestState {
  shown: ShownRequest[];
}

export const usePageRequests = create<PageRequestState>(() => ({ shown: [] }));

// This page's name in its answers, so that the closing event can say whose answer won.
export { PAGE_ID } from '../../bridge';

// The part of the browser's Notification API the page uses.
export interface NotificationApi {
  readonly permission: BrowserPermission;
  requestPermission(): Promise<BrowserPermission>;
  new (title: string, options?: { body?: string; tag?: string }): unknown;
}

// The browser's means, replaceable by tests.
export interface PageMeans {
  notifications: () => NotificationApi | null;
  // Whether the person just acted on this page, so that the browser lets it open a tab.
  personActive: () => boolean;
  openTab: (url: string) => void;
  hidden: () => boolean;
  wait: (ms: number) => Promise<void>;
}

const browserMeans: PageMeans = {
  notifications: () => (globalThis as { Notification?: NotificationApi }).Notification ?? null,
  personActive: () => (globalThis as { navigator?: { userActivation?: { isActive?: boolean } } }).navigator?.userActivation?.isActive === true,
  openTab: (url) => {
    window.open(url, '_blank', 'noopener,noreferrer');
  },
  hidden: () => (globalThis as { document?: Document }).document?.hidden === true,
  wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

let means: PageMeans = browserMeans;
export function setPageMeans(replacement: PageMeans | null): void {
  means = replacement ?? browserMeans;
}

// A page in the background leaves the question of the notices' permission to a page in front for this long,
// so that only the tab the person looks at shows the browser's prompt.
export const BACKGROUND_PERMISSION_DELAY_MS = 1_000;

export type Answer = { value: unknown } | { error: string };

// Sends this page's answer; resolves with whether it was the first. A value the application refuses rejects
// with its reason.
export async function answerRequest(id: string, answer: Answer): Promise<boolean> {
  const args = 'error' in answer ? { id, page: PAGE_ID, value: null, error: answer.error } : { id, page: PAGE_ID, value: answer.value ?? null };
  const reply = await invoke<{ accepted?: boolean }>('answer_page_request', args);
  return reply?.accepted === true;
}

function show(request: PageRequest, answered = false): void {
  usePageRequests.setState((state) =>
    state.shown.some((entry) => entry.request.id === request.id) ? state : { shown: [...state.shown, { request, answered }] },
  );
}

// Puts away what the page shows for a request.
export function dismiss(id: string): void {
  usePageRequests.setState((state) => ({ shown: state.shown.filter((entry) => entry.request.id !== id) }));
}

// Answers a request shown to the person and puts it away; a refusal by the application rejects and leaves it.
export async function answerShown(id: string, answer: Answer): Promise<void> {
  await answerRequest(id, answer);
  dismiss(id);
}

export function isWebLink(url: string): boolean {
  return /^(https?:\/\/|mailto:|tel:)/i.test(url.trim());
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

// A card is on screen: it is answered now, and put away again when another page's answer came first.
async function showCard(request: PageRequest): Promise<void> {
  show(request, true);
  const accepted = await answerRequest(request.id, { value: null }).catch(() => false);
  if (!accepted) dismiss(request.id);
}

async function answerPermission(request: PageRequest): Promise<void> {
  const api = means.notifications();
  if (!api) {
    await answerRequest(request.id, { value: 'denied' }).catch(() => false);
    return;
  }
  let state: BrowserPermission = api.permission;
  if (request.params.request === true) {
    if (means.hidden()) await means.wait(BACKGROUND_PERMISSION_DELAY_MS);
    else state = await api.requestPermission().catch(() => api.permission);
  }
  await answerRequest(request.id, { value: state }).catch(() => false);
}

async function showNotice(request: PageRequest): Promise<void> {
  const api = means.notifications();
  if (!api) {
    await answerRequest(request.id, { error: t('pageRequest.noticeUnsupported') }).catch(() => false);
    return;
  }
  if (api.permission !== 'granted') {
    await answerRequest(request.id, { error: t('pageRequest.noticeBlocked') }).catch(() => false);
    return;
  }
  try {
    // Every page shows the notice under the request's tag, so the browser keeps one however many pages are open.
    const body = text(request.params.body);
    new api(text(request.params.title), body ? { body, tag: request.id } : { tag: request.id });
  } catch (error) {
    await answerRequest(request.id, { error: errorText(error) }).catch(() => false);
    return;
  }
  await answerRequest(request.id, { value: null }).catch(() => false);
}

async function openLink(request: PageRequest): Promise<void> {
  const url = text(request.params.url);
  if (!isWebLink(url) || !means.personActive()) {
    // Another scheme (the system's notification settings) or a page the person did not just use: a card the
    // person acts on, which no popup blocker stops.
    await showCard(request);
    return;
  }
  const accepted = await answerRequest(request.id, { value: null }).catch(() => false);
  if (accepted) means.openTab(url);
}

// A file to open with its application ("open-file" {path, viewable}): one the page may read opens in a new tab
// through the asset route; for the others, the path is shown.
async function openFile(request: PageRequest): Promise<void> {
  if (request.params.viewable !== true || !means.personActive()) {
    await showCard(request);
    return;
  }
  const accepted = await answerRequest(request.id, { value: null }).catch(() => false);
  if (accepted) means.openTab(assetUrl(text(request.params.path)));
}

// Handles a request the application sent, once per request.
const seen = new Set<string>();
export function receiveRequest(request: PageRequest): void {
  if (!request || typeof request.id !== 'string' || seen.has(request.id)) return;
  seen.add(request.id);
  const params = request.params && typeof request.params === 'object' ? request.params : {};
  const received = { ...request, params };
  switch (received.kind) {
    case 'message':
    case 'open':
    case 'save':
      show(received);
      return;
    case 'show-path':
      void showCard(received);
      return;
    case 'open-url':
      void openLink(received);
      return;
    case 'open-file':
      void openFile(received);
      return;
    case 'notice':
      void showNotice(received);
      return;
    case 'notification-permission':
      void answerPermission(received);
      return;
    default:
      // A kind this page does not know is left to a page that does.
      return;
  }
}

export function receiveClosed(payload: unknown): void {
  const closed = (payload && typeof payload === 'object' ? payload : {}) as { id?: unknown; page?: unknown };
  if (typeof closed.id !== 'string') return;
  const id = closed.id;
  usePageRequests.setState((state) => ({
    shown: state.shown.filter((entry) => entry.request.id !== id || (entry.answered && closed.page === PAGE_ID)),
  }));
}

// Takes up the requests open now, and puts away what the page still shows of requests no longer open (closed while
// the page missed their word); a card this page answered stays until the person closes it. The list tells only of
// what was shown before it was asked for: a request that arrives while the list is on its way may be newer than
// the list, and stays.
async function takeUpOpenRequests(stillWanted: () => boolean): Promise<void> {
  const shownBefore = new Set(usePageRequests.getState().shown.map((entry) => entry.request.id));
  let open: PageRequest[];
  try {
    open = await invoke<PageRequest[]>('list_page_requests');
  } catch {
    // A shell without these commands (the desktop's window) has nothing to take up.
    return;
  }
  if (!stillWanted() || !Array.isArray(open)) return;
  const ids = new Set(open.map((request) => request?.id));
  const closedMeanwhile = (entry: ShownRequest) => !entry.answered && shownBefore.has(entry.request.id) && !ids.has(entry.request.id);
  usePageRequests.setState((state) => ({ shown: state.shown.filter((entry) => !closedMeanwhile(entry)) }));
  open.forEach(receiveRequest);
}

// Listens for the application's requests and takes up the ones already waiting (the page may have loaded while
// one was open), and again when the page is told it lost events; returns the end of it all.
export function startPageRequests(): () => void {
  const subscriptions = new Subscriptions();
  let ended = false;
  const stillWanted = () => !ended;
  Promise.all([
    subscriptions.listen<PageRequest>(REQUEST_EVENT, (record) => receiveRequest(record.payload)),
    subscriptions.listen(CLOSED_EVENT, (record) => receiveClosed(record.payload)),
    subscriptions.listen(RELOAD_EVENT, () => void takeUpOpenRequests(stillWanted)),
  ]).then(async (accepted) => {
    if (ended || !accepted.every(Boolean)) return;
    await takeUpOpenRequests(stillWanted);
  });
  return () => {
    ended = true;
    subscriptions.dispose();
  };
}

// Forgets every request, for tests.
export function resetPageRequests(): void {
  seen.clear();
  usePageRequests.setState({ shown: [] });
}
