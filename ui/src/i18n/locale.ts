// The interface language: kept in the persisted store "zolta.locale", detected when nothing is stored, and
// mirrored in the `lang` attribute of the document's root element.
import { useCallback } from 'react';
import { createPersistedStore } from '../shell/persist';
import { CATALOGUES } from './catalog';
import { detectLanguage } from './detect';
import { translateIn, type Locale, type TranslateParams } from './translate';

export const LOCALE_STORE_KEY = 'zolta.locale';

export interface LocaleState {
  locale: Locale;
  setLocale: (locale: Locale) => void;
}

export function isLocale(value: unknown): value is Locale {
  return value === 'vi' || value === 'en';
}

function markDocumentLanguage(locale: Locale): void {
  const root = (globalThis as { document?: Document }).document?.documentElement;
  root?.setAttribute('lang', locale);
}

export const useLocaleStore = createPersistedStore<LocaleState>(
  LOCALE_STORE_KEY,
  (set) => ({
    locale: detectLanguage(),
    setLocale: (locale) => {
      if (!isLocale(locale)) return;
      set({ locale });
      markDocumentLanguage(locale);
    },
  }),
  ['locale'],
  (store) => {
    // A stored value that is not a known language is replaced by the detected one.
    if (!isLocale(store.getState().locale)) store.setState({ locale: detectLanguage() });
    markDocumentLanguage(store.getState().locale);
  },
);

export function getLocale(): Locale {
  return useLocaleStore.getState().locale;
}

export function setLocale(locale: Locale): void {
  useLocaleStore.getState().setLocale(locale);
}

// The language tag of number and date formatting.
export function formattingTag(locale: Locale = getLocale()): string {
  return locale === 'vi' ? 'vi-VN' : 'en-US';
}

// The text of `key` in the language of this moment; for code outside components (toasts from background
// handlers, desktop notices, prompts).
export function t(key: string, params?: TranslateParams): string {
  return translateIn(CATALOGUES, getLocale(), key, params);
}

export type Translate = (key: string, params?: TranslateParams) => string;

// The current language, redrawing the component when it changes.
export function useLocale(): Locale {
  return useLocaleStore((state) => state.locale);
}

// The translate function bound to the current language; a component using it is redrawn on a change.
export function useT(): Translate {
  const locale = useLocale();
  return useCallback((key: string, params?: TranslateParams) => translateIn(CATALOGUES, locale, key, params), [locale]);
}
