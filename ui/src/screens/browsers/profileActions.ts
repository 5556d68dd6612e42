// What the Browsers screen's buttons do: each calls the application's command, puts the answer into the
// shell's store and reports a failure through the shell's error toast.
import { dialog, errorText, invoke } from '../../bridge';
import { ERROR_TOAST_TITLE } from '../../shell/useShellLifecycle';
import { useShellStore } from '../../shell/store';
import { toast } from '../../shell/toasts';
import type { ProfileEntry } from '../../shell/types';
import { effectiveConfig, useEngineStore } from '../engines/engineStore';
import { useBrowsersStore, type RemoteCheck } from './browsersStore';
import { EMPTY_PENDING_PROFILE, LEGACY_PROXY_VALUE, createProfileArgs, nextHeadlessOverride, rowAfterRemoval } from './profileRows';

export type Translate = (key: string, params?: Record<string, unknown>) => string;

function showError(error: unknown): void {
  toast.error(ERROR_TOAST_TITLE, errorText(error));
}

function setStatusMessage(message: string): void {
  useShellStore.getState().setWorkerStatus({ ok: true, message });
}

export function replaceProfile(updated: ProfileEntry): void {
  const store = useShellStore.getState();
  store.setProfiles(store.profiles.map((profile) => (profile.id === updated.id ? updated : profile)));
}

async function updateProfile(args: Record<string, unknown>): Promise<void> {
  try {
    replaceProfile(await invoke<ProfileEntry>('update_profile', args));
  } catch (error) {
    showError(error);
  }
}

// An empty or unchanged name sends nothing.
export async function renameProfile(profile: ProfileEntry, edited: string): Promise<void> {
  const name = edited.trim();
  if (!name || name === profile.name) return;
  await updateProfile({ id: profile.id, name });
}

// Notes equal to the current ones once both are trimmed send nothing.
export async function saveUsageNotes(profile: ProfileEntry, edited: string): Promise<void> {
  const notes = edited.trim();
  if (notes === (profile.usageNotes ?? '').trim()) return;
  await updateProfile({ id: profile.id, usageNotes: notes });
}

// A change of proxy changes the IP the profile's signed-in accounts go out from, so it is confirmed first.
export async function changeProxy(profile: ProfileEntry, value: string, t: Translate): Promise<void> {
  if (value === LEGACY_PROXY_VALUE) return;
  const accepted = await dialog.confirm(t('prof.proxy.confirmChange'), {
    title: t('proxy.confirmTitle'),
    kind: 'warning',
    okLabel: t('proxy.confirmOk'),
    cancelLabel: t('common.cancel'),
  });
  if (!accepted) return;
  await updateProfile({ id: profile.id, proxyId: value });
}

export async function cycleHeadless(profile: ProfileEntry): Promise<void> {
  try {
    replaceProfile(
      await invoke<ProfileEntry>('set_profile_headless_override', {
        id: profile.id,
        headlessOverride: nextHeadlessOverride(profile.headlessOverride),
      }),
    );
  } catch (error) {
    showError(error);
  }
}

export async function openBrowser(profile: ProfileEntry): Promise<void> {
  const browsers = useBrowsersStore.getState();
  browsers.set({ openingId: profile.id });
  try {
    const sessionId = await invoke<string>('open_remote_profile_browser', { id: profile.id });
    const shell = useShellStore.getState();
    useShellStore.setState({ openBrowserProfileIds: new Set([...shell.openBrowserProfileIds, String(sessionId ?? profile.id)]) });
    shell.setActiveProfileId(profile.id);
    setStatusMessage('Profile opened in browser.');
  } catch (error) {
    showError(error);
  } finally {
    useBrowsersStore.getState().set({ openingId: null });
    await useShellStore.getState().refreshOpenBrowsers();
  }
}

export async function closeBrowser(profile: ProfileEntry): Promise<void> {
  try {
    await invoke('close_profile_browser', { sessionId: profile.id });
    const open = new Set(useShellStore.getState().openBrowserProfileIds);
    open.delete(profile.id);
    useShellStore.setState({ openBrowserProfileIds: open });
    setStatusMessage('Browser stopped.');
  } catch (error) {
    showError(error);
  } finally {
    await useShellStore.getState().refreshOpenBrowsers();
  }
}

// A failed check is shown in the status dialog rather than as a toast.
export async function checkRemoteBrowser(profile: ProfileEntry): Promise<void> {
  const browsers = useBrowsersStore.getState();
  browsers.set({ checkingId: profile.id, remoteCheck: null });
  let result: RemoteCheck;
  try {
    result = (await invoke<RemoteCheck>('check_remote_profile_browser', { id: profile.id })) ?? { ok: false };
  } catch (error) {
    result = { ok: false, error: errorText(error) };
  }
  useBrowsersStore.getState().set({ checkingId: null, remoteCheck: result });
}

// `rowIds` are the rows shown, in their order: once the profile is gone, the focus goes to its neighbour.
export async function deleteProfile(id: string, rowIds: readonly string[] = []): Promise<void> {
  try {
    await invoke('delete_profile', { id });
    const shell = useShellStore.getState();
    shell.setProfiles(shell.profiles.filter((profile) => profile.id !== id));
    if (shell.activeProfileId === id) shell.setActiveProfileId(null);
    useBrowsersStore.getState().set({ focusAfterDelete: { row: rowAfterRemoval(rowIds, id) } });
  } catch (error) {
    showError(error);
  } finally {
    useBrowsersStore.getState().set({ deleting: null });
  }
}

export async function createProfile(): Promise<void> {
  const browsers = useBrowsersStore.getState();
  if (browsers.creating) return;
  const apiKey = effectiveConfig(useEngineStore.getState().configs, browsers.pending.engine).apiKey;
  const args = createProfileArgs(browsers.pending, apiKey);
  if (!args) return;
  browsers.set({ creating: true });
  try {
    const created = await invoke<ProfileEntry>('create_profile', args);
    const shell = useShellStore.getState();
    shell.setProfiles([...shell.profiles, created]);
    useBrowsersStore.getState().set({ createOpen: false, pending: EMPTY_PENDING_PROFILE });
  } catch (error) {
    showError(error);
  } finally {
    useBrowsersStore.getState().set({ creating: false });
  }
}
