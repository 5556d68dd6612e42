// Lookup of a text by key in the two catalogues, with the plural choice and the placeholders.
import type { Catalogue } from './catalog';

export type Locale = 'vi' | 'en';
export type TranslateParams = Readonly<Record<string, unknown>>;

export interface Catalogues {
  vi: Catalogue;
  en: Catalogue;
}

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

function has(catalogue: Catalogue, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(catalogue, key);
}

// Only a `count` whose numeric value is exactly 1 picks the "_one" variant; "1" given as text counts too.
function isSingular(params: TranslateParams | undefined): boolean {
  if (!params || !Object.prototype.hasOwnProperty.call(params, 'count')) return false;
  const count = params.count;
  if (typeof count === 'number') return count === 1;
  if (typeof count === 'string') return count.trim() !== '' && Number(count) === 1;
  return false;
}

export function fillPlaceholders(text: string, params: TranslateParams | undefined): string {
  if (!params) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

export function translateIn(catalogues: Catalogues, locale: string, key: string, params?: TranslateParams): string {
  // Any locale other than "en" reads the Vietnamese catalogue, the complete one.
  const catalogue = locale === 'en' ? catalogues.en : catalogues.vi;
  let text: string;
  if (isSingular(params) && has(catalogue, `${key}_one`)) text = catalogue[`${key}_one`];
  else if (has(catalogue, key)) text = catalogue[key];
  else if (has(catalogues.vi, key)) text = catalogues.vi[key];
  else text = key;
  return fillPlaceholders(text, params);
}
