import { afterEach, describe, expect, it, vi } from 'vitest';
import { createPersistedStore } from './persist';

// A local storage over a map, optionally refusing every call.
function fakeStorage(entries: Record<string, string>, failing = false): Storage {
  const map = new Map(Object.entries(entries));
  const guard = () => {
    if (failing) throw new Error('SecurityError');
  };
  return {
    get length() {
      return map.size;
    },
    clear: () => map.clear(),
    key: (index: number) => [...map.keys()][index] ?? null,
    getItem: (key: string) => (guard(), map.get(key) ?? null),
    setItem: (key: string, value: string) => (guard(), void map.set(key, value)),
    removeItem: (key: string) => (guard(), void map.delete(key)),
  };
}

interface Prefs {
  locale: string;
  count: number;
  scratch: string;
  setLocale: (locale: string) => void;
}

const KEY = 'test.prefs';

// A store like the interface's persisted ones, created against the given storage as at page load.
function loadStore(storage: Storage) {
  vi.stubGlobal('localStorage', storage);
  const loaded: Prefs[] = [];
  const store = createPersistedStore<Prefs>(
    KEY,
    (set) => ({ locale: 'vi', count: 1, scratch: 'x', setLocale: (locale) => set({ locale }) }),
    ['locale', 'count'],
    (created) => loaded.push(created.getState()),
  );
  return { store, loaded };
}

afterEach(() => vi.unstubAllGlobals());

describe('persisted stores', () => {
  it.each([
    ['nothing stored keeps the defaults', {}, { locale: 'vi', count: 1 }],
    ['stored fields merge over the defaults', { [KEY]: '{"state":{"locale":"en"},"version":0}' }, { locale: 'en', count: 1 }],
    ['another version is ignored', { [KEY]: '{"state":{"locale":"en","count":5},"version":3}' }, { locale: 'vi', count: 1 }],
    ['unreadable JSON is ignored', { [KEY]: '{"state":' }, { locale: 'vi', count: 1 }],
    ['fields that are not persisted are not taken', { [KEY]: '{"state":{"scratch":"stored"},"version":0}' }, { locale: 'vi', scratch: 'x' }],
  ])('%s', (_name, entries, expected) => {
    const { store, loaded } = loadStore(fakeStorage(entries));
    expect(store.getState()).toMatchObject(expected);
    // The loaded callback runs once, also when nothing was stored.
    expect(loaded).toHaveLength(1);
  });

  it('writes each change as {state, version 0} with the persisted fields only', () => {
    const storage = fakeStorage({});
    const { store } = loadStore(storage);
    store.getState().setLocale('en');
    expect(JSON.parse(storage.getItem(KEY)!)).toEqual({ state: { locale: 'en', count: 1 }, version: 0 });
  });

  it('keeps working in memory when the storage refuses access', () => {
    const { store, loaded } = loadStore(fakeStorage({ [KEY]: '{"state":{"locale":"en"},"version":0}' }, true));
    expect(loaded).toHaveLength(1);
    expect(store.getState().locale).toBe('vi');
    store.getState().setLocale('en');
    expect(store.getState().locale).toBe('en');
  });
});
