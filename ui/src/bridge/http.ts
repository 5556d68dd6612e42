// The browser transport: the same bridge over the application's loopback HTTP server, which also served the
// page.
//
// Every call carries the launch's secret in the header TOKEN_HEADER. The secret arrives in the fragment of the
// address the application printed ("#token=..."), which a browser sends to no server and in no Referer. The
// page takes it out of the address bar at once and keeps it in this tab's session storage, so a reload keeps
// working; another tab opened with the printed address finds it in its own fragment. No cookie holds it: a
// browser sends a cookie of 127.0.0.1 to every port of that host, so any local server would collect it.
//
// The event stream is read with fetch, because EventSource cannot send the header, nor give back the id of the
// last event read when it connects again: this reader sends it as "Last-Event-ID", and the application gives the
// events missed since then, or the reload event (RELOAD_EVENT) when it no longer has them. An event whose payload
// was too large for the stream names it instead ("held"); the payload is fetched before the event is handed on,
// and one the application no longer keeps is handed on as the reload event. The page names itself (PAGE_HEADER)
// on its streams and its fetches of held payloads, and says when it goes (PAGE_LEAVING_PATH): the application
// keeps what the page holds through a dropped connection, for a moment, and gives it back at once when the page
// says it leaves. Images and videos load
// local files by address, without headers, so those addresses carry the asset key instead: a second secret
// that opens only the local-file route, asked for once with the header.
import { ListenerTable } from './listeners';
import { PAGE_ID } from './pageId';
import { errorText, unwrapReply } from './reply';
import { readEvents } from './sse';
import { RELOAD_EVENT, type CommandArgs, type EventHandler, type EventRecord, type Transport, type UnlistenFn } from './types';

export const INVOKE_PATH = '/__bridge/invoke';
export const EVENTS_PATH = '/__bridge/events';
export const EMIT_PATH = '/__bridge/emit';
export const ASSET_KEY_PATH = '/__bridge/asset-key';
export const EVENT_PAYLOAD_PATH = '/__bridge/event-payload';
export const PAGE_LEAVING_PATH = '/__bridge/page-leaving';
export const TOKEN_HEADER = 'x-zolta-bridge-token';
// Names the page on its event stream, which the application takes for the page's life.
export const PAGE_HEADER = 'x-zolta-page';
export const TOKEN_FRAGMENT = 'token';
export const TOKEN_STORAGE_KEY = 'zolta-bridge-token';
// The pause before the event stream connects again after it dropped, as the application's "retry:" asks.
export const STREAM_RETRY_MS = 1_000;

type FetchLike = (input: string, init: RequestInit) => Promise<Response>;

// The parts of a window the secret's hand-over touches, so tests can supply their own.
export interface LaunchWindow {
  location: { hash: string; pathname: string; search: string };
  history: { state: unknown; replaceState(state: unknown, unused: string, url: string): void };
  sessionStorage: { getItem(key: string): string | null; setItem(key: string, value: string): void };
}

export interface HttpTransportOptions {
  fetch?: FetchLike;
  // The launch's secret; by default taken from the page's address (takeLaunchToken).
  token?: string | null;
  retryMs?: number;
  // Where the page's "pagehide" is heard (the window by default).
  pageEvents?: { addEventListener(type: string, listener: () => void): void };
}

// The launch's secret: taken from the address's fragment when it holds one (the fragment then leaves the
// address bar and the secret is kept for this tab), else the one this tab kept. Null when there is neither.
export function takeLaunchToken(win: LaunchWindow): string | null {
  let kept: string | null = null;
  try {
    kept = win.sessionStorage.getItem(TOKEN_STORAGE_KEY);
  } catch {
    // Storage that refuses access keeps nothing; the fragment still serves this page.
  }
  const fragment = new URLSearchParams(win.location.hash.replace(/^#/, ''));
  const given = fragment.get(TOKEN_FRAGMENT);
  if (!given) return kept;
  fragment.delete(TOKEN_FRAGMENT);
  const rest = fragment.toString();
  win.history.replaceState(win.history.state, '', `${win.location.pathname}${win.location.search}${rest ? `#${rest}` : ''}`);
  try {
    win.sessionStorage.setItem(TOKEN_STORAGE_KEY, given);
  } catch {
    // As above.
  }
  return given;
}

function pageWindow(): LaunchWindow | null {
  const win = globalThis as Partial<LaunchWindow>;
  return win.location && win.history && win.sessionStorage ? (win as LaunchWindow) : null;
}

// Reads a reply of the bridge: its value, or a rejection with the text of the failure.
async function bridgeReply(request: Promise<Response>): Promise<unknown> {
  let response: Response;
  try {
    response = await request;
  } catch (error) {
    throw errorText(error);
  }
  const text = await response.text().catch(() => '');
  if (!response.ok) {
    let message = `${response.status} ${response.statusText}`.trim();
    try {
      const parsed = JSON.parse(text);
      if (parsed && typeof parsed.error === 'string') message = parsed.error;
    } catch {
      if (text.trim()) message = text.trim();
    }
    throw message;
  }
  return unwrapReply(text);
}

export function createHttpTransport(options: HttpTransportOptions = {}): Transport {
  const fetchImpl: FetchLike = options.fetch ?? ((input, init) => fetch(input, init));
  const retryMs = options.retryMs ?? STREAM_RETRY_MS;
  const win = 'token' in options ? null : pageWindow();
  const token = 'token' in options ? (options.token ?? null) : win ? takeLaunchToken(win) : null;
  const secretHeaders = (): Record<string, string> => (token ? { [TOKEN_HEADER]: token } : {});
  const listeners = new ListenerTable();

  const post = (path: string, body: unknown) =>
    bridgeReply(
      fetchImpl(path, {
        method: 'POST',
        headers: { 'content-type': 'application/json', ...secretHeaders() },
        body: JSON.stringify(body),
      }),
    );

  // The asset key is asked for along with the first calls, and every call waits for it: whatever local file a
  // command's answer or an event names can then be shown at once. A failure leaves it to the next call.
  let assetKey: string | null = null;
  let assetKeyRequest: Promise<void> | null = null;
  const assetKeyKnown = (): Promise<void> => {
    if (assetKey !== null) return Promise.resolve();
    assetKeyRequest ??= bridgeReply(fetchImpl(ASSET_KEY_PATH, { method: 'GET', headers: secretHeaders() }))
      .then(
        (value) => {
          if (typeof value === 'string' && value) assetKey = value;
        },
        () => {},
      )
      .finally(() => {
        assetKeyRequest = null;
      });
    return assetKeyRequest;
  };

  // One event stream serves every listener; a registration is accepted once the stream is open. A stream that
  // drops, or cannot reach the application, is connected again after a pause, with its registrations kept; a
  // stream the application refuses fails the registrations waiting for it, and the next registration tries
  // again.
  let stream: 'connecting' | 'open' | null = null;
  let waiting: { resolve: () => void; reject: (error: string) => void }[] = [];
  const settleWaiting = (error: string | null) => {
    const pending = waiting;
    waiting = [];
    pending.forEach((entry) => (error === null ? entry.resolve() : entry.reject(error)));
  };
  // The id of the last event handed on, which a stream that connects again resumes from.
  let lastEventId: number | null = null;
  const complete = async (record: Record<string, unknown>): Promise<EventRecord> => {
    if (typeof record.held !== 'number') return record as unknown as EventRecord;
    const id = Number(record.id);
    try {
      const payload = await bridgeReply(
        fetchImpl(`${EVENT_PAYLOAD_PATH}?id=${id}`, { method: 'GET', headers: { ...secretHeaders(), [PAGE_HEADER]: PAGE_ID }, cache: 'no-store' }),
      );
      return { event: String(record.event), id, payload };
    } catch {
      return { event: RELOAD_EVENT, id, payload: null };
    }
  };
  const connect = async () => {
    stream = 'connecting';
    let response: Response;
    const resume: Record<string, string> = lastEventId === null ? {} : { 'Last-Event-ID': String(lastEventId) };
    try {
      response = await fetchImpl(EVENTS_PATH, {
        method: 'GET',
        headers: { ...secretHeaders(), [PAGE_HEADER]: PAGE_ID, ...resume },
        cache: 'no-store',
      });
    } catch {
      setTimeout(() => void connect(), retryMs);
      return;
    }
    if (!response.ok || !response.body) {
      stream = null;
      settleWaiting('The application event stream is not available');
      return;
    }
    stream = 'open';
    settleWaiting(null);
    try {
      await readEvents(response.body, async (raw) => {
        if (typeof raw.event !== 'string') return;
        const record = await complete(raw);
        if (typeof record.id === 'number') lastEventId = record.id;
        listeners.dispatch(record);
      });
    } catch {
      // A dropped connection is connected again below.
    }
    stream = 'connecting';
    setTimeout(() => void connect(), retryMs);
  };
  const streamReady = (): Promise<void> => {
    if (stream === 'open') return Promise.resolve();
    if (stream === null) void connect();
    return new Promise((resolve, reject) => waiting.push({ resolve, reject }));
  };

  // A page that goes (its tab closes or reloads) says so, in a request that outlives it.
  const pageEvents = options.pageEvents ?? (globalThis as Partial<NonNullable<HttpTransportOptions['pageEvents']>>);
  pageEvents.addEventListener?.('pagehide', () => {
    if (stream === null) return;
    void fetchImpl(PAGE_LEAVING_PATH, { method: 'POST', headers: { ...secretHeaders(), [PAGE_HEADER]: PAGE_ID }, keepalive: true }).catch(() => {});
  });

  return {
    kind: 'http',
    async invoke(cmd: string, args: CommandArgs): Promise<unknown> {
      const [value] = await Promise.all([post(INVOKE_PATH, { cmd, args }), assetKeyKnown()]);
      return value;
    },
    async listen(event: string, handler: EventHandler): Promise<UnlistenFn> {
      await Promise.all([streamReady(), assetKeyKnown()]);
      return listeners.add(event, handler);
    },
    async emit(event: string, payload: unknown): Promise<void> {
      await post(EMIT_PATH, { event, payload: payload ?? null });
    },
    connected: streamReady,
    assetKey: () => assetKey,
  };
}
