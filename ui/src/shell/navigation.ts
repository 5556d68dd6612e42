// The navigation items of the sidebar, in display order, and the badge text of a count.
import type { PageKey, QueueCounts } from './store';

export interface NavItem {
  key: PageKey;
  labelKey: string;
  icon: string;
  group: 'main' | 'bottom';
}

export const NAV_ITEMS: readonly NavItem[] = [
  { key: 'dashboard', labelKey: 'nav.dashboard', icon: 'space_dashboard', group: 'main' },
  { key: 'runner', labelKey: 'nav.runner', icon: 'account_tree', group: 'main' },
  { key: 'execution', labelKey: 'nav.execution', icon: 'history', group: 'main' },
  // The task queue has a page of its own, and its badge counts what waits or runs; a newcomer looks for it
  // beside the runs.
  { key: 'queue', labelKey: 'nav.queue', icon: 'pending_actions', group: 'main' },
  { key: 'library', labelKey: 'nav.library', icon: 'photo_library', group: 'main' },
  { key: 'profiles', labelKey: 'nav.profiles', icon: 'captive_portal', group: 'main' },
  { key: 'proxies', labelKey: 'nav.proxies', icon: 'router', group: 'main' },
  { key: 'store', labelKey: 'nav.store', icon: 'storefront', group: 'main' },
  { key: 'account', labelKey: 'nav.account', icon: 'account_circle', group: 'bottom' },
  { key: 'settings', labelKey: 'nav.settings', icon: 'settings', group: 'bottom' },
];

export const MAIN_NAV_ITEMS = NAV_ITEMS.filter((item) => item.group === 'main');
// The account card stands in for the account item, so the bottom group never shows it as a button.
export const BOTTOM_NAV_ITEMS = NAV_ITEMS.filter((item) => item.group === 'bottom' && item.key !== 'account');

export function navCount(key: PageKey, counts: QueueCounts, storeUpdates: number): number {
  if (key === 'execution') return counts.running;
  if (key === 'store') return storeUpdates;
  if (key === 'queue') return counts.waiting + counts.running;
  return 0;
}

// The badge's text, or null when no badge is shown.
export function badgeText(count: number): string | null {
  if (!(count > 0)) return null;
  return count > 99 ? '99+' : String(count);
}
