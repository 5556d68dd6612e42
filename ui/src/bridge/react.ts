import { useEffect, useRef } from 'react';
import { Subscriptions } from './core';
import type { EventRecord } from './types';

// Listens to an application event while the component is shown. The latest handler is always the one called,
// and nothing arrives after the component has gone, even when it goes before the registration completes.
export function useBridgeEvent<T = unknown>(event: string, handler: (record: EventRecord<T>) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    const subscriptions = new Subscriptions();
    subscriptions.listen<T>(event, (record) => latest.current(record));
    return () => subscriptions.dispose();
  }, [event]);
}
