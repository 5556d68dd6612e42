// The colour theme chosen in Settings, kept in the persisted store "zolta.theme" ({"state": {"mode"},
// "version": 0}) and applied to the document root before anything is drawn.
import { createPersistedStore } from './shell/persist';
export type ThemeMode = 'light' | 'dark' | 'system';

export const THEME_STORE_KEY = 'zolta.theme';
const DEFAULT_MODE: ThemeMode = 'system';

export function parseStoredThemeMode(stored: string | null): ThemeMode {
  if (!stored) return DEFAULT_MODE;
  try {
    const entry = JSON.parse(stored);
    // A store written by another version of the interface is not trusted.
    if (!entry || typeof entry !== 'object' || entry.version !== 0) return DEFAULT_MODE;
    const mode = entry.state?.mode;
    return mode === 'light' || mode === 'dark' || mode === 'system' ? mode : DEFAULT_MODE;
  } catch {
    return DEFAULT_MODE;
  }
}

// "light" and "dark" set data-theme on the root; "system" removes it so the style sheet follows the system.
export function applyThemeMode(root: Element, mode: ThemeMode): void {
  if (mode === 'system') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', mode);
}

export function applyStoredTheme(): void {
  let stored: string | null = null;
  try {
    stored = window.localStorage.getItem(THEME_STORE_KEY);
  } catch {
    // No local storage: the default mode applies.
  }
  applyThemeMode(document.documentElement, parseStoredThemeMode(stored));
}

export interface ThemeState {
  mode: ThemeMode;
  setMode: (mode: ThemeMode) => void;
}

function documentRoot(): Element | undefined {
  return (globalThis as { document?: Document }).document?.documentElement;
}

// The theme store of Settings: changing the mode stores it and applies it at once.
export const useThemeStore = createPersistedStore<ThemeState>(
  THEME_STORE_KEY,
  (set) => ({
    mode: DEFAULT_MODE,
    setMode: (mode) => {
      set({ mode });
      const root = documentRoot();
      if (root) applyThemeMode(root, mode);
    },
  }),
  ['mode'],
  (store) => {
    const mode = store.getState().mode;
    if (mode !== 'light' && mode !== 'dark' && mode !== 'system') store.setState({ mode: DEFAULT_MODE });
    const root = documentRoot();
    if (root) applyThemeMode(root, store.getState().mode);
  },
);
