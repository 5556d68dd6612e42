// Window events through which parts of the interface that share no state talk to each other, and the
// one-slot mailboxes that carry their values. None of these reaches the application.

export const WINDOW_EVENTS = {
  flowsChanged: 'zolta-flows-changed',
  profilesChanged: 'zolta-profiles-changed',
  proxiesChanged: 'zolta-proxies-changed',
  flowEditsChanged: 'zolta-flow-edits-changed',
  openFlowToRun: 'zolta-open-flow-to-run',
  openStoreFlow: 'zolta-open-store-flow',
  openStoreTab: 'zolta-open-store-tab',
  settingsTab: 'zolta-settings-tab',
  // The signed-in account's profile changed (its name saved); the detail is the profile as the account server
  // answered it.
  accountChanged: 'zolta-account-changed',
} as const;

export type WindowEventName = (typeof WINDOW_EVENTS)[keyof typeof WINDOW_EVENTS];

function eventTarget(): EventTarget | undefined {
  return (globalThis as { window?: EventTarget }).window;
}

export function sendWindowEvent(name: WindowEventName, detail?: unknown): void {
  const target = eventTarget();
  if (!target) return;
  target.dispatchEvent(new CustomEvent(name, { detail }));
}

// Listens to a window event; returns the function that ends the listening.
export function onWindowEvent(name: WindowEventName, handler: (detail: unknown) => void): () => void {
  const target = eventTarget();
  if (!target) return () => undefined;
  const listener = (event: Event) => handler((event as CustomEvent).detail);
  target.addEventListener(name, listener);
  return () => target.removeEventListener(name, listener);
}

// A slot for one value: putting replaces what was there, taking empties it.
export class Mailbox<T> {
  private value: T | undefined;
  private full = false;

  put(value: T): void {
    this.value = value;
    this.full = true;
  }

  take(): T | undefined {
    const value = this.value;
    this.value = undefined;
    this.full = false;
    return value;
  }

  get holdsValue(): boolean {
    return this.full;
  }
}

// The Settings tab to show next ("about", "mcp", ...), read by the Settings screen.
export const settingsTabMailbox = new Mailbox<string>();
// The store flow (slug) to open next, read by the Flow Store screen.
export const openStoreFlowMailbox = new Mailbox<string>();

export function requestSettingsTab(tab: string): void {
  settingsTabMailbox.put(tab);
  sendWindowEvent(WINDOW_EVENTS.settingsTab);
}

export function requestStoreFlow(slug: string): void {
  openStoreFlowMailbox.put(slug);
  sendWindowEvent(WINDOW_EVENTS.openStoreFlow);
}
