import type { EventHandler, EventRecord, UnlistenFn } from './types';

// The page-side table of event handlers that a transport fills from its event stream.
export class ListenerTable {
  private handlers = new Map<string, Set<EventHandler>>();

  add(event: string, handler: EventHandler): UnlistenFn {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    // Each registration is its own entry, so registering one function twice needs two unsubscriptions.
    const entry: EventHandler = (record) => handler(record);
    set.add(entry);
    return () => {
      const current = this.handlers.get(event);
      if (!current) return;
      current.delete(entry);
      if (current.size === 0) this.handlers.delete(event);
    };
  }

  dispatch(record: EventRecord): void {
    const set = this.handlers.get(record.event);
    if (!set) return;
    for (const handler of [...set]) {
      // One failing listener must not keep the event from the others.
      try {
        handler(record);
      } catch (error) {
        console.error(`listener of "${record.event}" failed`, error);
      }
    }
  }

  count(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }
}
