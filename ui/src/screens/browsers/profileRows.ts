// The rules of the Browsers screen that need no drawing: which rows show and in what order, the engine labels,
// the window-mode cycle, the proxy selector's value and the address handed to outside browser managers.
import type { OpenBrowserInfo, ProfileEntry, ProxyEntry } from '../../shell/types';

export const LEGACY_PROXY_VALUE = '__legacy_proxy__';
export const DEFAULT_ENGINE = 'chrome-cdp';

const ENGINE_LABELS: Readonly<Record<string, string>> = {
  'chrome-cdp': 'Chrome CDP',
  cloak: 'ZizezUrarodo',
  adspower: 'AdsPower',
  gologin: 'GoLogin',
  powerads: 'PowerAds',
  multilogin: 'Multilogin',
  'camoufox-local': 'Chrome CDP (cũ: Camoufox)',
  'camoufox-remote': 'Chrome CDP (cũ: Camoufox)',
};

export const FILTER_ENGINES: readonly { id: string; label: string }[] = [
  { id: 'chrome-cdp', label: 'Chrome' },
  { id: 'cloak', label: 'ZizezUrarodo' },
  { id: 'adspower', label: 'AdsPower' },
  { id: 'gologin', label: 'GoLogin' },
  { id: 'multilogin', label: 'Multilogin' },
];

// Engines whose browsers an outside manager holds; their profiles need a remote profile and an API key.
export const OUTSIDE_MANAGERS: ReadonlySet<string> = new Set(['adspower', 'gologin', 'multilogin']);

export function engineOf(profile: ProfileEntry): string {
  return profile.browserType || DEFAULT_ENGINE;
}

export function engineLabel(engine: string): string {
  return ENGINE_LABELS[engine] ?? engine;
}

// The filter chips appear only when the profiles use more than one of the chip engines.
export function showsFilterChips(profiles: readonly ProfileEntry[]): boolean {
  const used = new Set(profiles.map(engineOf));
  return FILTER_ENGINES.filter((engine) => used.has(engine.id)).length > 1;
}

function changedAt(profile: ProfileEntry): number {
  return profile.updatedAt ? profile.updatedAt : (profile.createdAt ?? 0);
}

export function visibleProfiles(profiles: readonly ProfileEntry[], engineFilter: string, search: string): ProfileEntry[] {
  const query = search.trim().toLowerCase();
  return profiles
    .filter((profile) => !engineFilter || profile.browserType === engineFilter)
    .filter((profile) => !query || profile.name.toLowerCase().includes(query))
    .sort((left, right) => changedAt(right) - changedAt(left));
}

// The row that takes the focus once the row `removed` is deleted from the rows shown (`ids`, in their order): the
// one after it, else the one before it; null when no row is left.
export function rowAfterRemoval(ids: readonly string[], removed: string): string | null {
  const at = ids.indexOf(removed);
  const left = ids.filter((id) => id !== removed);
  if (left.length === 0) return null;
  if (at < 0) return left[0];
  return left[Math.min(at, left.length - 1)];
}

export type EmptyReason = 'none' | 'search' | 'filter';

export function emptyReason(profiles: readonly ProfileEntry[], search: string): EmptyReason {
  if (profiles.length === 0) return 'none';
  return search.trim() ? 'search' : 'filter';
}

// absent -> always hidden -> always shown -> absent.
export function nextHeadlessOverride(current: boolean | null | undefined): boolean | null {
  if (current === true) return false;
  if (current === false) return null;
  return true;
}

export function headlessIcon(current: boolean | null | undefined): string {
  if (current === true) return 'visibility_off';
  if (current === false) return 'visibility';
  return 'settings_suggest';
}

export function headlessStateKey(current: boolean | null | undefined): string {
  if (current === true) return 'prof.headless.on';
  if (current === false) return 'prof.headless.off';
  return 'prof.headless.inherit';
}

export function proxySelectValue(profile: ProfileEntry): string {
  if (profile.proxyId) return profile.proxyId;
  return profile.proxy ? LEGACY_PROXY_VALUE : '';
}

export type RowStatus = 'hidden' | 'open' | 'ready' | 'idle';

export function rowStatus(
  profile: ProfileEntry,
  openIds: ReadonlySet<string>,
  browsers: readonly OpenBrowserInfo[],
  activeProfileId: string | null,
): RowStatus {
  if (openIds.has(profile.id)) {
    const info = browsers.find((browser) => browser.profileId === profile.id);
    return info?.headless ? 'hidden' : 'open';
  }
  return profile.id === activeProfileId ? 'ready' : 'idle';
}

export function proxyTooltip(profile: ProfileEntry, proxies: readonly ProxyEntry[]): { key: string; text?: string } {
  const chosen = profile.proxyId ? proxies.find((proxy) => proxy.id === profile.proxyId) : undefined;
  if (chosen) return { key: '', text: chosen.name };
  if (!profile.proxyId && profile.proxy) return { key: 'prof.proxy.custom' };
  return { key: 'prof.proxy.none' };
}

// The address handed to an outside manager carries its API key as the `api_key` query parameter. An address
// the URL parser refuses gets the parameter appended as text so the manager still receives the key.
export function remoteApiUrlWithKey(url: string, apiKey: string): string {
  try {
    const parsed = new URL(url);
    parsed.searchParams.set('api_key', apiKey);
    return parsed.toString();
  } catch {
    return `${url}${url.includes('?') ? '&' : '?'}api_key=${encodeURIComponent(apiKey)}`;
  }
}

export interface PendingProfile {
  name: string;
  engine: string;
  proxyId: string;
  remoteApiUrl: string;
  remoteProfileId: string;
  locale: string;
}

export const EMPTY_PENDING_PROFILE: PendingProfile = {
  name: '',
  engine: 'cloak',
  proxyId: '',
  remoteApiUrl: '',
  remoteProfileId: '',
  locale: 'en-US',
};

// The arguments of `create_profile` for the pending profile, or null when it has no name.
export function createProfileArgs(pending: PendingProfile, apiKey: string): Record<string, unknown> | null {
  const name = pending.name.trim();
  if (!name) return null;
  let remoteApiUrl: string | null = pending.remoteApiUrl.trim() || null;
  if (remoteApiUrl && apiKey && OUTSIDE_MANAGERS.has(pending.engine)) remoteApiUrl = remoteApiUrlWithKey(remoteApiUrl, apiKey);
  return {
    name,
    proxy: null,
    proxyId: pending.proxyId || null,
    browserType: pending.engine,
    remoteApiUrl,
    remoteProfileId: pending.remoteProfileId.trim() || null,
    locale: pending.locale || 'en-US',
  };
}

// The one line per profile of the notes dialog hint counts the untrimmed text.
export const NOTES_LIMIT = 1000;
