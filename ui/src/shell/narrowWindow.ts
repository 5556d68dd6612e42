// Whether the window is narrow: 860 pixels or less, where the style sheets stack columns and lay vertical tab
// lists out as rows. A widget whose keys follow its layout (a tab list's arrow keys) asks this.
import { useSyncExternalStore } from 'react';

export const NARROW_WINDOW_QUERY = '(max-width: 860px)';

function subscribe(onChange: () => void): () => void {
  const query = typeof window === 'undefined' ? undefined : window.matchMedia?.(NARROW_WINDOW_QUERY);
  query?.addEventListener('change', onChange);
  return () => query?.removeEventListener('change', onChange);
}

const isNarrow = (): boolean => (typeof window === 'undefined' ? false : (window.matchMedia?.(NARROW_WINDOW_QUERY).matches ?? false));

export function useNarrowWindow(): boolean {
  return useSyncExternalStore(subscribe, isNarrow, () => false);
}
