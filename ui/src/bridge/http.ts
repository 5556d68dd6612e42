// The browser transport: the same bridge over the application's loopback HTTP server. The page is served by
// that server, so every request is same-origin and carries the session cookie that opening the printed address
// set; no token is handled by script.
import { ListenerTable } from './listeners';
import { errorText, unwrapReply } from './reply';
import type { CommandArgs, EventHandler, EventRecord, Transport, UnlistenFn } from './types';

export const INVOKE_PATH = '/__bridge/invoke';
export const EVENTS_PATH = '/__bridge/events';
export const EMIT_PATH = '/__bridge/emit';

type FetchLike = (input: string, init: RequestInit) => Promise<Response>;

// The part of EventSource the transport uses, so tests can supply their own.
export interface EventSourceLike {
  readyState: number;
  onopen: ((event: Event) => void) | null;
  onmessage: ((event: MessageEvent) => void) | null;
  onerror: ((event: Event) => void) | null;
  close(): void;
}

export interface HttpTransportOptions {
  fetch?: FetchLike;
  openEventSource?: (url: string) => EventSourceLike;
}

const OPEN = 1;
const CLOSED = 2;

async function postJson(fetchImpl: FetchLike, path: string, body: unknown): Promise<unknown> {
  let response: Response;
  try {
    response = await fetchImpl(path, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      credentials: 'same-origin',
      body: JSON.stringify(body),
    });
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
  const openEventSource = options.openEventSource ?? ((url) => new EventSource(url));
  const listeners = new ListenerTable();
  let source: EventSourceLike | null = null;
  let waiting: { resolve: () => void; reject: (error: string) => void }[] = [];

  // One event stream serves every listener; a registration is accepted once the stream is open.
  const streamReady = (): Promise<void> => {
    if (source && source.readyState === OPEN) return Promise.resolve();
    if (!source) {
      const opened = openEventSource(EVENTS_PATH);
      source = opened;
      opened.onopen = () => {
        const pending = waiting;
        waiting = [];
        pending.forEach((entry) => entry.resolve());
      };
      opened.onmessage = (message) => {
        let record: EventRecord;
        try {
          record = JSON.parse(String(message.data));
        } catch {
          return;
        }
        if (record && typeof record.event === 'string') listeners.dispatch(record);
      };
      opened.onerror = () => {
        // The browser reconnects by itself unless the stream was refused for good.
        if (opened.readyState !== CLOSED) return;
        if (source === opened) source = null;
        const pending = waiting;
        waiting = [];
        pending.forEach((entry) => entry.reject('The application event stream is not available'));
      };
    }
    return new Promise((resolve, reject) => waiting.push({ resolve, reject }));
  };

  return {
    kind: 'http',
    invoke(cmd: string, args: CommandArgs): Promise<unknown> {
      return postJson(fetchImpl, INVOKE_PATH, { cmd, args });
    },
    async listen(event: string, handler: EventHandler): Promise<UnlistenFn> {
      await streamReady();
      return listeners.add(event, handler);
    },
    async emit(event: string, payload: unknown): Promise<void> {
      await postJson(fetchImpl, EMIT_PATH, { event, payload: payload ?? null });
    },
  };
}
