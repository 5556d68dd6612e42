// The Flow Store page's detail view: which flow is open, its detail as loaded, the install in progress and
// the dialogs it may open. Kept outside the components so the install rules can be exercised directly.
import { create } from 'zustand';
import { errorText, invoke } from '../../bridge';
import { t } from '../../i18n';
import { toast } from '../../shell/toasts';
import { openSignIn } from '../account/signIn';
import { installAndRecord, previewWarnings, reloadInstalled, removePendingUpdate, useFlowStore, useUpdateStore } from './storeState';
import {
  cachedDetailIsFresh,
  classifyInstallFailure,
  detailAction,
  installSettlesUpdate,
  newestVersion,
  securityWarnings,
  type FlowWarning,
  type StoreFlowDetail,
} from './storeRules';

export interface DetailState {
  slug: string | null;
  detail: StoreFlowDetail | null;
  loading: boolean;
  error: string;
  autoInstall: boolean;
  autoInstallStarted: boolean;
  installing: boolean;
  previewing: boolean;
  copying: boolean;
  installError: string;
  installWarnings: FlowWarning[];
  overwriteOpen: boolean;
  overwriteWarnings: FlowWarning[];
  adoptOpen: boolean;
  securityConfirm: FlowWarning[] | null;
}

const CLOSED: DetailState = {
  slug: null,
  detail: null,
  loading: false,
  error: '',
  autoInstall: false,
  autoInstallStarted: false,
  installing: false,
  previewing: false,
  copying: false,
  installError: '',
  installWarnings: [],
  overwriteOpen: false,
  overwriteWarnings: [],
  adoptOpen: false,
  securityConfirm: null,
};

export const useStoreDetail = create<DetailState>()(() => ({ ...CLOSED }));

// The slug of the latest opening; an answer for an older request is dropped.
let currentRequest: string | null = null;

export async function openDetail(slug: string, options: { force?: boolean; autoInstall?: boolean } = {}): Promise<void> {
  const sameFlow = useStoreDetail.getState().slug === slug;
  currentRequest = slug;
  useStoreDetail.setState({
    slug,
    error: '',
    ...(sameFlow ? {} : { installWarnings: [], installError: '' }),
    ...(options.autoInstall !== undefined ? { autoInstall: options.autoInstall, autoInstallStarted: false } : {}),
  });
  let cached: StoreFlowDetail | null = null;
  if (!options.force) {
    try {
      cached = ((await invoke('store_cached_flow', { slug })) as StoreFlowDetail | null) ?? null;
    } catch {
      cached = null;
    }
    if (currentRequest !== slug) return;
  }
  if (cached) {
    useStoreDetail.setState({ detail: cached, loading: false });
    const entry = useFlowStore.getState().catalog.find((flow) => flow.slug === slug);
    if (cachedDetailIsFresh(cached, entry)) return;
  } else {
    useStoreDetail.setState({ detail: null, loading: true });
  }
  try {
    const detail = (await invoke('store_get_flow', { slug })) as StoreFlowDetail;
    if (currentRequest === slug) useStoreDetail.setState({ detail });
  } catch (failure) {
    if (currentRequest === slug && !cached) useStoreDetail.setState({ error: errorText(failure) });
  } finally {
    if (currentRequest === slug) useStoreDetail.setState({ loading: false });
  }
}

export function closeDetail(): void {
  currentRequest = null;
  useStoreDetail.setState({ ...CLOSED });
}

function installedEntry(slug: string) {
  return useFlowStore.getState().installed.find((entry) => entry.slug === slug);
}

// The install button's step: an edited flow asks before it is overwritten, an update with security warnings
// asks for confirmation, everything else installs at once.
export async function startInstall(): Promise<void> {
  const { slug, detail } = useStoreDetail.getState();
  if (!slug) return;
  const entry = installedEntry(slug);
  const update = detailAction(detail, entry) === 'update';
  const version = newestVersion(detail);
  if (entry?.locally_modified) {
    useStoreDetail.setState({ overwriteOpen: true, overwriteWarnings: [] });
    if (version) {
      const warnings = securityWarnings(await previewWarnings(slug, version));
      if (useStoreDetail.getState().slug === slug) useStoreDetail.setState({ overwriteWarnings: warnings });
    }
    return;
  }
  if (update && version) {
    useStoreDetail.setState({ previewing: true });
    const warnings = securityWarnings(await previewWarnings(slug, version));
    useStoreDetail.setState({ previewing: false });
    if (warnings.length > 0) {
      if (useStoreDetail.getState().slug === slug) useStoreDetail.setState({ securityConfirm: warnings });
      return;
    }
  }
  await install(entry !== undefined);
}

// Starts the automatic install of a detail opened from a card's button, once, when it still applies.
export function autoInstallIfDue(): void {
  const state = useStoreDetail.getState();
  if (!state.slug || !state.autoInstall || state.autoInstallStarted || state.loading || !state.detail) return;
  useStoreDetail.setState({ autoInstallStarted: true });
  if (detailAction(state.detail, installedEntry(state.slug)) === 'done') return;
  void startInstall();
}

export async function install(overwrite: boolean): Promise<void> {
  const { slug, detail } = useStoreDetail.getState();
  if (!slug) return;
  const version = newestVersion(detail);
  useStoreDetail.setState({ installing: true, installError: '' });
  try {
    const result = await installAndRecord(slug, version, overwrite, false);
    useStoreDetail.setState({ overwriteOpen: false, adoptOpen: false, securityConfirm: null });
    // The update just installed no longer waits: the banner and the navigation badge stop counting it.
    const pending = useUpdateStore.getState().updates.find((update) => update.slug === slug);
    if (pending && installSettlesUpdate(pending, result?.version ?? version)) removePendingUpdate(slug);
    await reloadInstalled();
    const warnings = securityWarnings(result?.warnings);
    if (useStoreDetail.getState().slug === slug) useStoreDetail.setState({ installWarnings: warnings });
    if (warnings.length > 0) toast.info(t('store.toast.installedWithWarnings'));
    else toast.ok(t('store.toast.installed'));
    void openDetail(slug, { force: true });
  } catch (failure) {
    const message = errorText(failure);
    const kind = classifyInstallFailure(message, overwrite);
    if (kind === 'adopt') useStoreDetail.setState({ adoptOpen: true });
    else if (kind === 'signIn') {
      toast.info(t('store.toast.sessionExpired'));
      openSignIn(() => {
        if (useStoreDetail.getState().slug === slug) void install(overwrite);
      });
    } else {
      useStoreDetail.setState({ installError: message });
      toast.error(t('store.toast.installFailed'), message);
    }
  } finally {
    useStoreDetail.setState({ installing: false });
  }
}

// Saves the user's edited flow as a copy of its own; returns whether it worked.
export async function saveAsCopy(slug: string): Promise<boolean> {
  useStoreDetail.setState({ copying: true });
  try {
    const id = await invoke('duplicate_flow_file', { flowId: slug });
    toast.ok(t('store.saveAsCopy.saved', { id: String(id ?? '') }));
    return true;
  } catch (failure) {
    toast.error(t('store.saveAsCopy.failed'), errorText(failure));
    return false;
  } finally {
    useStoreDetail.setState({ copying: false });
  }
}

export async function saveCopyThenOverwrite(): Promise<void> {
  const slug = useStoreDetail.getState().slug;
  if (slug && (await saveAsCopy(slug))) await install(true);
}
