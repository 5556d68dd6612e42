import { createHttpTransport } from './http';
import { createNativeTransport, nativeHandler } from './native';
import type { CommandArgs, EventHandler, EventRecord, Transport, UnlistenFn } from './types';

// The desktop shell's message handler when the page runs in its window, else the loopback HTTP server that
// served the page.
export function detectTransport(win: unknown = globalThis): Transport {
  const handler = nativeHandler(win);
  return handler ? createNativeTransport(win, handler) : createHttpTransport();
}

let current: Transport | null = null;

export function currentTransport(): Transport {
  current ??= detectTransport();
  return current;
}

// Replaces the transport (tests install an in-memory one); null returns to detection on the next call.
export function setTransport(transport: Transport | null): void {
  current = transport;
}

// Calls an application command. Resolves with its result or rejects with its error message as text.
export function invoke<T = unknown>(cmd: string, args: CommandArgs = {}): Promise<T> {
  return currentTransport().invoke(cmd, args) as Promise<T>;
}

// Registers for an application event; resolves, once the registration is accepted, with its end.
export function listen<T = unknown>(event: string, handler: (event: EventRecord<T>) => void): Promise<UnlistenFn> {
  return currentTransport().listen(event, handler as EventHandler);
}

// Resolves once the page's event stream is open: at once, or when it opens again after it dropped.
export function connected(): Promise<void> {
  return currentTransport().connected?.() ?? Promise.resolve();
}

// Sends an application event to every listener.
export function emit(event: string, payload?: unknown): Promise<void> {
  return currentTransport().emit(event, payload ?? null);
}

// A component's event registrations. Ending them is safe at any time: a registration still pending ends as
// soon as it is accepted, and no event reaches a handler after dispose(). A failed registration leaves the
// component without that event and is not reported.
export class Subscriptions {
  private ends: UnlistenFn[] = [];
  private disposed = false;

  // Resolves with whether the registration was accepted (false when it failed or the component went first).
  listen<T = unknown>(event: string, handler: (event: EventRecord<T>) => void): Promise<boolean> {
    const guarded = (record: EventRecord<T>) => {
      if (!this.disposed) handler(record);
    };
    return listen(event, guarded).then(
      (end) => {
        if (this.disposed) {
          end();
          return false;
        }
        this.ends.push(end);
        return true;
      },
      () => false,
    );
  }

  dispose(): void {
    this.disposed = true;
    this.ends.splice(0).forEach((end) => end());
  }
}

// The address under which the page loads a local file through the shell's asset scope. The same path serves
// it in both transports; over HTTP the address carries the asset key, which the transport has from its first
// call on (so every path an answer or an event names has it).
export function assetUrl(path: string): string {
  const address = `/__bridge/asset?path=${encodeURIComponent(path)}`;
  const key = current?.assetKey?.();
  return key ? `${address}&key=${encodeURIComponent(key)}` : address;
}
