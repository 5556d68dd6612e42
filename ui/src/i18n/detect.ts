// The starting language when none is stored: Vietnamese for a Vietnamese browser language or a machine set
// to Vietnam's time zone, English otherwise.
import type { Locale } from './translate';

export interface NavigatorLanguages {
  language?: string | null;
  languages?: readonly (string | null | undefined)[] | null;
}

export const VIETNAM_TIME_ZONE = 'Asia/Ho_Chi_Minh';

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
  return zone === VIETNAM_TIME_ZONE ? 'vi' : 'en';
}
