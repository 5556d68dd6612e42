// The shapes shared by every bridge transport.

// An application event as the shell delivers it; the interface reads the payload.
export interface EventRecord<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type EventHandler<T = unknown> = (event: EventRecord<T>) => void;

// Ends one subscription. Calling it more than once is harmless.
export type UnlistenFn = () => void;

export type CommandArgs = Record<string, unknown>;

// The answer to one command call, in every transport: {ok: true, value} or {ok: false, error}.
export type BridgeReply = { ok: true; value?: unknown } | { ok: false; error: string };

export interface Transport {
  readonly kind: 'native' | 'http' | 'memory';
  // Resolves with the command's result or rejects with its error message as text.
  invoke(cmd: string, args: CommandArgs): Promise<unknown>;
  // Resolves, once the shell has accepted the registration, with the function that ends it.
  listen(event: string, handler: EventHandler): Promise<UnlistenFn>;
  // Sends an application event to every listener, this page's included.
  emit(event: string, payload: unknown): Promise<void>;
  // The key that the addresses of local files carry, where the transport needs one and knows it already.
  assetKey?(): string | null;
  // Resolves once the page's event stream is open (at once when it is, or when it opens again after it dropped);
  // rejects when the application refuses it. A transport without one is always connected.
  connected?(): Promise<void>;
}

// Tells the page that events it was owed are lost (its event stream fell too far behind, or a payload held for
// it is gone): whatever follows application events reads its state again.
export const RELOAD_EVENT = 'zolta-events-reload';

// The command through which the page sends events; it is a plug-in command, so the capability check covers it.
export const EMIT_COMMAND = 'plugin:event|emit';
