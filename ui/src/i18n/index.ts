// The interface's texts and their formatting: t() outside components, useT() inside them.
export { CATALOGUES } from './catalog';
export { detectLanguage } from './detect';
export {
  formatDateTime,
  formatDurationMs,
  formatDurationSeconds,
  formatRelativeTime,
  formatSavedTime,
  formatShortDate,
  formatStoreDate,
  matchesSearch,
  normalizeSearchText,
  type ValueWithUnit,
} from './format';
export {
  LOCALE_STORE_KEY,
  formattingTag,
  getLocale,
  isLocale,
  setLocale,
  t,
  useLocale,
  useLocaleStore,
  useT,
  type Translate,
} from './locale';
export { translateIn, type Locale, type TranslateParams } from './translate';
