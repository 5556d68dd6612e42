// The starting language when none is stored: Vietnamese for a Vietnamese browser language or a machine set
// to Vietnam's time zone, English otherwise.
import type { Locale } from './translate';

export interface NavigatorLanguages {
  language?: string | null;
  languages?: readonly (string | null | undefined)[] | null;
}

// Vietnam's zone under both of its names: Chromium and Node report "Asia/Saigon", the canonical name in the
// time-zone data they carry, while the system's own data and newer engines name it "Asia/Ho_Chi_Minh".
export const VIETNAM_TIME_ZONES: readonly string[] = ['Asia/Ho_Chi_Minh', 'Asia/Saigon'];

function systemTimeZone(): string | undefined {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone;
  } catch {
    return undefined;
  }
}

export function detectLanguage(
  nav: NavigatorLanguages | undefined = (globalThis as { navigator?: NavigatorLanguages }).navigator,
  timeZone: () => string | undefined = systemTimeZone,
): Locale {
  if (!nav) return 'en';
  const candidates = [nav.language, ...(nav.languages ?? [])].filter(
    (candidate): candidate is string => typeof candidate === 'string' && candidate !== '',
  );
  if (candidates.some((candidate) => candidate.toLowerCase().startsWith('vi') || candidate.toLowerCase().endsWith('-vn')))
    return 'vi';
  let zone: string | undefined;
  try {
    zone = timeZone();
  } catch {
    zone = undefined;
  }
  return zone !== undefined && VIETNAM_TIME_ZONES.includes(zone) ? 'vi' : 'en';
}
