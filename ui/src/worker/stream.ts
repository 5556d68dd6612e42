// The worker's live stream of execution events. Each subscriber holds its own connection, reconnecting with
// a doubling delay after every drop, so a worker that restarts is picked up again without a page reload.
import { useEffect, useRef, useState } from 'react';
import { readEvents } from '../bridge/sse';
import { workerClient, type WorkerClient } from './client';

export const STREAM_PATH = '/runner/executions/stream';
export const FIRST_RECONNECT_DELAY_MS = 1_000;
export const MAX_RECONNECT_DELAY_MS = 30_000;

export type StreamState = 'connecting' | 'open' | 'closed';

// An execution event; only `type` is common to all of them.
export interface ExecutionEvent {
  type: string;
  [member: string]: unknown;
}

// The frame reader is the bridge's; its tests run here, over the worker's frames.
export { takeFrames } from '../bridge/sse';

export function nextReconnectDelay(current: number): number {
  return Math.min(current * 2, MAX_RECONNECT_DELAY_MS);
}

export interface StreamTimers {
  set(run: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: StreamTimers = {
  set: (run, ms) => setTimeout(run, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export interface StreamSubscription {
  close(): void;
}

export interface SubscribeOptions {
  client?: WorkerClient;
  timers?: StreamTimers;
  onState?: (state: StreamState) => void;
  // Called with the delay of every reconnection that is scheduled.
  onReconnectScheduled?: (delayMs: number) => void;
}

// Connects and keeps reconnecting until close(). The handler is called with every event while subscribed.
export function subscribeExecutions(handler: (event: ExecutionEvent) => void, options: SubscribeOptions = {}): StreamSubscription {
  const client = options.client ?? workerClient;
  const timers = options.timers ?? realTimers;
  let closed = false;
  let delay = FIRST_RECONNECT_DELAY_MS;
  let pending: unknown = null;
  let controller: AbortController | null = null;

  const setState = (state: StreamState) => {
    if (!closed) options.onState?.(state);
  };

  const connect = async () => {
    pending = null;
    setState('connecting');
    controller = new AbortController();
    let failed = false;
    try {
      const response = await client.raw(STREAM_PATH, { method: 'GET', signal: controller.signal }, null);
      if (!response.ok || !response.body) throw new Error(`stream refused with ${response.status}`);
      if (closed) return;
      setState('open');
      delay = FIRST_RECONNECT_DELAY_MS;
      await readEvents(response.body, (event) => handler(event as ExecutionEvent), () => closed);
    } catch {
      failed = true;
    }
    if (closed) return;
    if (failed) client.dropBaseUrl();
    setState('closed');
    options.onReconnectScheduled?.(delay);
    pending = timers.set(() => void connect(), delay);
    delay = nextReconnectDelay(delay);
  };

  void connect();
  return {
    close() {
      closed = true;
      controller?.abort();
      if (pending !== null) timers.clear(pending);
      pending = null;
    },
  };
}

// Subscribes while the component is shown; the latest handler is the one called. Returns the connection state.
export function useExecutionStream(handler: (event: ExecutionEvent) => void): StreamState {
  const latest = useRef(handler);
  latest.current = handler;
  const [state, setState] = useState<StreamState>('connecting');
  useEffect(() => {
    const subscription = subscribeExecutions((event) => latest.current(event), { onState: setState });
    return () => subscription.close();
  }, []);
  return state;
}
