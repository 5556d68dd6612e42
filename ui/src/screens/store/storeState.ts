// The Flow Store state the whole interface shares: the catalog and installed entries, the pending updates,
// the automatic-update switch and the update history, and the work done on them (refresh, install-and-record,
// the update check and the catalog sync). Screens and the shell call these; nothing here draws.
import { create } from 'zustand';
import { errorText, invoke } from '../../bridge';
import { t } from '../../i18n';
import { WINDOW_EVENTS, sendWindowEvent } from '../../shell/events';
import { createPersistedStore } from '../../shell/persist';
import { useShellStore } from '../../shell/store';
import { toast } from '../../shell/toasts';
import { loadSignedInProfile } from '../account/signIn';
import {
  addHistoryRecord,
  securityWarnings,
  syncCandidates,
  type FlowUpdateInfo,
  type FlowWarning,
  type InstalledEntry,
  type StoreFlowSummary,
  type SyncState,
  type UpdateRecord,
} from './storeRules';

export interface FlowStoreState {
  catalog: StoreFlowSummary[];
  installed: InstalledEntry[];
  loading: boolean;
  error: string;
  fetchedAt: number | null;
}

export const useFlowStore = create<FlowStoreState>()(() => ({ catalog: [], installed: [], loading: false, error: '', fetchedAt: null }));

export interface UpdateState {
  updates: FlowUpdateInfo[];
  checking: boolean;
  checkedAt: number | null;
  error: string;
}

export const useUpdateStore = create<UpdateState>()(() => ({ updates: [], checking: false, checkedAt: null, error: '' }));

export function removePendingUpdate(slug: string): void {
  const updates = useUpdateStore.getState().updates.filter((update) => update.slug !== slug);
  useUpdateStore.setState({ updates });
  useShellStore.getState().setStoreUpdateCount(updates.length);
}

function setPendingUpdates(updates: FlowUpdateInfo[], checkedAt: number | null = useUpdateStore.getState().checkedAt): void {
  useUpdateStore.setState({ updates, checkedAt });
  useShellStore.getState().setStoreUpdateCount(updates.length);
}

export const useAutoUpdate = createPersistedStore<{ enabled: boolean }>('zolta.flow-auto-update', () => ({ enabled: true }), ['enabled']);

interface HistoryState {
  records: UpdateRecord[];
  add: (record: UpdateRecord) => void;
}

export const useUpdateHistory = createPersistedStore<HistoryState>(
  'zolta.flow-update-history',
  (set, get) => ({ records: [], add: (record) => set({ records: addHistoryRecord(get().records, record) }) }),
  ['records'],
);

const listOf = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);
const flowsOf = (value: unknown): StoreFlowSummary[] =>
  listOf<StoreFlowSummary>(value && typeof value === 'object' ? (value as { flows?: unknown }).flows : null);

// Refreshes the catalog and installed entries. A failure stays in the store's error and is thrown on.
export async function refreshStore(): Promise<void> {
  useFlowStore.setState({ loading: true, error: '' });
  try {
    if (useFlowStore.getState().catalog.length === 0) {
      try {
        const cached = flowsOf(await invoke('store_cached_catalog'));
        if (useFlowStore.getState().catalog.length === 0) useFlowStore.setState({ catalog: cached });
      } catch {
        // No cache yet: the live catalog follows.
      }
    }
    const [catalog, installed] = await Promise.all([invoke('store_list_catalog'), invoke('store_installed')]);
    useFlowStore.setState({ catalog: flowsOf(catalog), installed: listOf<InstalledEntry>(installed), fetchedAt: Date.now() });
  } catch (failure) {
    useFlowStore.setState({ error: errorText(failure) });
    throw failure;
  } finally {
    useFlowStore.setState({ loading: false });
  }
}

// Reloads only the installed entries; a failure is shown as a toast.
export async function reloadInstalled(): Promise<void> {
  try {
    useFlowStore.setState({ installed: listOf<InstalledEntry>(await invoke('store_installed')) });
  } catch (failure) {
    toast.error(t('store.toast.refreshInstalled'), errorText(failure));
  }
}

// Every install goes through here so that the history records it with the caller's automatic flag.
export async function installAndRecord(slug: string, version: string | null, overwrite: boolean, auto: boolean): Promise<InstalledEntry> {
  let before: string | null = null;
  try {
    before = listOf<InstalledEntry>(await invoke('store_installed')).find((entry) => entry.slug === slug)?.version ?? null;
  } catch {
    before = useFlowStore.getState().installed.find((entry) => entry.slug === slug)?.version ?? null;
  }
  const result = (await invoke('store_install_flow', { slug, version, overwrite })) as InstalledEntry;
  const name = useFlowStore.getState().catalog.find((flow) => flow.slug === slug)?.name || slug;
  useUpdateHistory.getState().add({ slug, name, from: before, to: result?.version ?? version ?? '', at: Date.now(), auto });
  return result;
}

export async function previewWarnings(slug: string, version: string): Promise<FlowWarning[]> {
  try {
    return listOf<FlowWarning>(await invoke('store_preview_update', { slug, version }));
  } catch {
    return [];
  }
}

let checkRunning = false;
let syncRunning = false;
// Slug-and-version pairs the catalog sync skipped for security warnings, until the interface restarts.
const skippedForSecurity = new Set<string>();

export async function checkForUpdates(): Promise<void> {
  if (checkRunning) return;
  checkRunning = true;
  useUpdateStore.setState({ checking: true });
  try {
    const found = listOf<FlowUpdateInfo>(await invoke('store_check_updates')).filter((update) => update.can_update !== false);
    setPendingUpdates(found, Date.now());
    useUpdateStore.setState({ error: '' });
    if (found.length > 0) {
      const applied: string[] = [];
      if (useAutoUpdate.getState().enabled) {
        const installed = await invoke('store_installed').then(listOf<InstalledEntry>, () => useFlowStore.getState().installed);
        for (const update of found) {
          const entry = installed.find((item) => item.slug === update.slug);
          if (!entry || entry.locally_modified) continue;
          if (securityWarnings(await previewWarnings(update.slug, update.latest_version)).length > 0) continue;
          try {
            await installAndRecord(update.slug, update.latest_version, true, true);
            const name = useFlowStore.getState().catalog.find((flow) => flow.slug === update.slug)?.name || update.slug;
            applied.push(`${name} ${update.latest_version}`);
            removePendingUpdate(update.slug);
          } catch {
            // A failing flow is left for the next check.
          }
        }
      }
      if (applied.length > 0) {
        await refreshStore().catch(() => undefined);
        toast.ok(t('store.autoUpdated.title', { count: applied.length }), t('store.autoUpdated.detail', { names: applied.join(', ') }));
      }
      const remaining = useUpdateStore.getState().updates.length;
      if (remaining > 0) toast.info(t('store.needsReview.title', { count: remaining }), t('store.needsReview.detail'));
    }
  } catch (failure) {
    useUpdateStore.setState({ error: errorText(failure) });
    console.warn('Flow update check failed', failure);
  } finally {
    useUpdateStore.setState({ checking: false });
    checkRunning = false;
  }
  if (useAutoUpdate.getState().enabled) await syncCatalog();
}

// Adds the catalog's new flows while an account is signed in; failures are only logged.
export async function syncCatalog(): Promise<void> {
  if (syncRunning) return;
  syncRunning = true;
  try {
    if (!(await loadSignedInProfile())) return;
    const [flows, installed, sync] = await Promise.all([invoke('store_list_flows'), invoke('store_installed'), invoke('store_sync_state')]);
    const catalog = Array.isArray(flows) ? (flows as StoreFlowSummary[]) : flowsOf(flows);
    const candidates = syncCandidates(catalog, listOf<InstalledEntry>(installed), (sync ?? {}) as SyncState, skippedForSecurity);
    const added: string[] = [];
    for (const flow of candidates) {
      if (securityWarnings(await previewWarnings(flow.slug, flow.latest_version)).length > 0) {
        skippedForSecurity.add(`${flow.slug}@${flow.latest_version}`);
        continue;
      }
      try {
        await installAndRecord(flow.slug, flow.latest_version, false, true);
        added.push(flow.name || flow.slug);
      } catch {
        // Skipped until the next sync.
      }
    }
    if (added.length > 0) {
      await refreshStore().catch(() => undefined);
      sendWindowEvent(WINDOW_EVENTS.flowsChanged);
      toast.ok(t('store.synced.title', { count: added.length }), t('store.synced.detail', { names: added.join(', ') }));
    }
  } catch (failure) {
    console.warn('Flow catalog sync failed', failure);
  } finally {
    syncRunning = false;
  }
}

// Forgets the in-memory state, for tests and a restarted interface.
export function resetFlowStoreState(): void {
  useFlowStore.setState({ catalog: [], installed: [], loading: false, error: '', fetchedAt: null });
  useUpdateStore.setState({ updates: [], checking: false, checkedAt: null, error: '' });
  skippedForSecurity.clear();
  checkRunning = false;
  syncRunning = false;
}
