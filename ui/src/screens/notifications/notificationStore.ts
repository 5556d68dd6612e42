// The server notifications shown by the bell: the account's feed when signed in, the public feed otherwise.
// Loads, read marks (the public feed's in a local-storage marker), pop-ups and the desktop notice about new
// items while the window is in the background.
import { create } from 'zustand';
import { errorText, invoke } from '../../bridge';
import { t } from '../../i18n';
import { readPlainEntry, writePlainEntry } from '../../shell/persist';
import { allowed, categoryOfKind, claimNotice, notifyBatch, windowInBackground, type NoticeCategory, type NoticeText } from './desktopNotify';

export const GUEST_SEEN_KEY = 'zolta.notifications.guestSeenAt';
export const MAX_POPUPS = 3;
export const POLL_INTERVAL_MS = 5 * 60_000;
export const FOCUS_RELOAD_GAP_MS = 60_000;
export const OS_NOTICE_FRESH_MS = 120_000;

export interface NotificationItem {
  id: string;
  kind: string;
  title: string;
  body: string;
  link?: string | null;
  created_at: string;
  read: boolean;
}

export interface NotificationList {
  account: boolean;
  items: NotificationItem[];
  unread_count: number;
}

export type NoticeLink = { kind: 'store'; slug: string | null } | { kind: 'login' } | { kind: 'external'; url: string };

// What a notification's link does; anything not understood has no action.
export function parseNoticeLink(link: unknown): NoticeLink | null {
  if (typeof link !== 'string' || link === '') return null;
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return null;
  }
  if (url.protocol === 'https:') return { kind: 'external', url: link };
  if (url.protocol !== 'zolta:') return null;
  const host = url.hostname.toLowerCase();
  if (host === 'login') return { kind: 'login' };
  if (host === 'store') {
    const path = url.pathname.replace(/^\/+/, '');
    let slug = path;
    try {
      slug = decodeURIComponent(path);
    } catch {
      // A malformed escape is kept as written; the Flow Store finds no flow under it.
    }
    return { kind: 'store', slug: slug === '' ? null : slug };
  }
  return null;
}

export function linkActionKey(link: NoticeLink): string {
  if (link.kind === 'store') return link.slug ? 'notifications.action.flow' : 'notifications.action.store';
  return link.kind === 'login' ? 'notifications.action.login' : 'notifications.action.external';
}

export function kindMark(kind: string): { icon: string; tone: 'accent' | 'good' | 'info' } {
  if (kind === 'new_flow') return { icon: 'new_releases', tone: 'accent' };
  if (kind === 'flow_fixed') return { icon: 'build', tone: 'good' };
  if (kind === 'announcement') return { icon: 'campaign', tone: 'info' };
  return { icon: 'notifications', tone: 'info' };
}

const timeOf = (text: string): number => {
  const value = Date.parse(text);
  return Number.isNaN(value) ? 0 : value;
};

const sameLocalDay = (a: Date, b: Date) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

export function isToday(createdAt: string, now: number): boolean {
  return sameLocalDay(new Date(timeOf(createdAt)), new Date(now));
}

export function relativeTime(createdAt: string, now: number, translate: (key: string, params?: Record<string, unknown>) => string, localeTag: string): string {
  const at = timeOf(createdAt);
  const elapsed = now - at;
  if (elapsed < 60_000) return translate('notifications.time.now');
  if (elapsed < 3_600_000) return translate('notifications.time.minutes', { n: Math.floor(elapsed / 60_000) });
  const then = new Date(at);
  const today = new Date(now);
  if (sameLocalDay(then, today)) return translate('notifications.time.hours', { n: Math.floor(elapsed / 3_600_000) });
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (sameLocalDay(then, yesterday)) return translate('notifications.time.yesterday');
  const options: Intl.DateTimeFormatOptions = { day: 'numeric', month: 'short' };
  if (then.getFullYear() !== today.getFullYear()) options.year = 'numeric';
  return then.toLocaleDateString(localeTag, options);
}

export function readGuestMarker(): number {
  const value = Number(readPlainEntry(GUEST_SEEN_KEY));
  return Number.isFinite(value) && value > 0 ? value : 0;
}

// What the store reaches outside itself; tests replace it.
export interface NotificationDeps {
  now: () => number;
  inBackground: () => boolean;
  allowed: (category: NoticeCategory) => boolean;
  notifyBatch: (items: NoticeText[], summary: (count: number) => NoticeText) => Promise<boolean>;
  // Whether this page is the one to tell about an item (desktopNotify's claimNotice).
  claimNotice: (key: string) => Promise<boolean>;
}

let deps: NotificationDeps = {
  now: () => Date.now(),
  inBackground: windowInBackground,
  allowed: (category) => allowed(category),
  notifyBatch: (items, summary) => notifyBatch(items, summary),
  claimNotice: (key) => claimNotice(key),
};

export function setNotificationDeps(next: Partial<NotificationDeps>): void {
  deps = { ...deps, ...next };
}

export interface NotificationState {
  items: NotificationItem[];
  unread: number;
  account: boolean;
  error: string | null;
  primed: boolean;
  popups: NotificationItem[];
  panelOpen: boolean;
  detailId: string | null;
  lastOsNotice: { id: string | null; at: number } | null;
}

const INITIAL: NotificationState = {
  items: [],
  unread: 0,
  account: false,
  error: null,
  primed: false,
  popups: [],
  panelOpen: false,
  detailId: null,
  lastOsNotice: null,
};

export const useNotifications = create<NotificationState>()(() => ({ ...INITIAL }));

function normalizeList(raw: unknown): NotificationList {
  const record = (raw && typeof raw === 'object' ? raw : {}) as Partial<NotificationList>;
  const items = Array.isArray(record.items)
    ? record.items.filter((item): item is NotificationItem => !!item && typeof item === 'object' && typeof item.id === 'string')
    : [];
  return { account: record.account === true, items, unread_count: Number(record.unread_count) || 0 };
}

export async function loadNotifications(): Promise<void> {
  let list: NotificationList;
  try {
    list = normalizeList(await invoke('get_notifications'));
  } catch (failure) {
    useNotifications.setState({ error: errorText(failure) });
    return;
  }
  let items = list.items;
  let unread = list.unread_count;
  if (!list.account) {
    const marker = readGuestMarker();
    items = items.map((item) => ({ ...item, read: timeOf(item.created_at) <= marker }));
    unread = items.filter((item) => !item.read).length;
  }
  const held = useNotifications.getState();
  const identityChanged = !held.primed || held.account !== list.account;
  const heldIds = new Set(held.items.map((item) => item.id));
  const fresh = identityChanged ? [] : items.filter((item) => !heldIds.has(item.id) && !item.read);
  const byId = new Map(items.map((item) => [item.id, item]));
  const popups = identityChanged
    ? []
    : [...(held.panelOpen ? [] : fresh), ...held.popups.filter((popup) => byId.has(popup.id)).map((popup) => byId.get(popup.id)!)]
        .filter((item, index, all) => all.findIndex((other) => other.id === item.id) === index)
        .slice(0, MAX_POPUPS);
  useNotifications.setState({ items, unread, account: list.account, popups, error: null, primed: true });

  const allowedItems = fresh.filter((item) => deps.allowed(categoryOfKind(item.kind)));
  if (allowedItems.length === 0 || !deps.inBackground()) return;
  // Every open page loads the feed: each item is told of by the page that claims it first.
  const claimed = await Promise.all(allowedItems.map((item) => deps.claimNotice(`news:${item.id}`)));
  const wanted = allowedItems.filter((_item, index) => claimed[index]);
  if (wanted.length === 0) return;
  const shown = await deps.notifyBatch(
    wanted.map((item) => ({ title: item.title, body: item.body })),
    (count) => ({ title: 'Zolta', body: t('notifications.osSummary', { n: count }) }),
  );
  if (shown) useNotifications.setState({ lastOsNotice: { id: wanted.length === 1 ? wanted[0].id : null, at: deps.now() } });
}

// A new identity (signed in or out): nothing held counts as seen, so the next load raises no pop-ups.
export function resetNotifications(): void {
  useNotifications.setState({ primed: false, popups: [], detailId: null, lastOsNotice: null });
}

export async function markRead(ids: readonly string[]): Promise<void> {
  const state = useNotifications.getState();
  const wanted = new Set(ids);
  const marked = state.items.filter((item) => wanted.has(item.id) && !item.read);
  if (marked.length === 0) return;
  const markedIds = new Set(marked.map((item) => item.id));
  useNotifications.setState({
    items: state.items.map((item) => (markedIds.has(item.id) ? { ...item, read: true } : item)),
    unread: Math.max(0, state.unread - marked.length),
  });
  if (!state.account) {
    const latest = Math.max(readGuestMarker(), ...marked.map((item) => timeOf(item.created_at)));
    writePlainEntry(GUEST_SEEN_KEY, String(latest));
    return;
  }
  try {
    const unread = await invoke<unknown>('mark_notifications_read', { ids: [...markedIds], all: false });
    if (typeof unread === 'number') useNotifications.setState({ unread });
  } catch {
    await loadNotifications();
  }
}

export async function markAllRead(): Promise<void> {
  const state = useNotifications.getState();
  useNotifications.setState({ items: state.items.map((item) => ({ ...item, read: true })), unread: 0, popups: [] });
  if (!state.account) {
    writePlainEntry(GUEST_SEEN_KEY, String(deps.now()));
    return;
  }
  try {
    await invoke('mark_notifications_read', { ids: [], all: true });
  } catch {
    await loadNotifications();
  }
}

// Opens the panel, at an item when given (which marks it read); the pop-ups go.
export function openPanel(itemId: string | null = null): void {
  useNotifications.setState({ panelOpen: true, popups: [], detailId: itemId });
  if (itemId) void markRead([itemId]);
}

export function closePanel(): void {
  useNotifications.setState({ panelOpen: false, detailId: null });
}

export function dismissPopup(id: string): void {
  useNotifications.setState({ popups: useNotifications.getState().popups.filter((popup) => popup.id !== id) });
}

// The window came to the front: a desktop notice shown shortly before brings the user to its item.
export function onWindowFocused(): void {
  const notice = useNotifications.getState().lastOsNotice;
  if (!notice) return;
  useNotifications.setState({ lastOsNotice: null });
  if (deps.now() - notice.at > OS_NOTICE_FRESH_MS) return;
  const item = notice.id ? useNotifications.getState().items.find((candidate) => candidate.id === notice.id) : undefined;
  openPanel(item && !item.read ? item.id : null);
}

// Loads at start, every five minutes, on a new identity and on focus at most once a minute.
export function startNotificationLoads(listen: (event: string, handler: () => void) => void): () => void {
  void loadNotifications();
  const timer = setInterval(() => void loadNotifications(), POLL_INTERVAL_MS);
  const onIdentity = () => {
    resetNotifications();
    void loadNotifications();
  };
  listen('zolta-login-complete', onIdentity);
  listen('zolta-logout-complete', onIdentity);
  let lastFocusLoad = deps.now();
  const onFocus = () => {
    onWindowFocused();
    if (deps.now() - lastFocusLoad >= FOCUS_RELOAD_GAP_MS) {
      lastFocusLoad = deps.now();
      void loadNotifications();
    }
  };
  const win = (globalThis as { window?: Window }).window;
  win?.addEventListener('focus', onFocus);
  return () => {
    clearInterval(timer);
    win?.removeEventListener('focus', onFocus);
  };
}

export function resetNotificationStateForTests(): void {
  useNotifications.setState({ ...INITIAL });
}
