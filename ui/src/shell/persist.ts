// Persisted interface stores: one local-storage entry per store holding {"state": {persisted fields},
// "version": 0}. Every change rewrites the entry; at start the entry is read, an entry of another version is
// ignored and the stored fields are merged shallowly over the defaults.
import { create, type StateCreator, type StoreApi, type UseBoundStore } from 'zustand';
import { createJSONStorage, persist, type PersistStorage } from 'zustand/middleware';

export const PERSISTED_STORE_VERSION = 0;

// The webview's local storage, or null when it has none or refuses access.
export function localStorageOrNull(): Storage | null {
  try {
    const storage = (globalThis as { localStorage?: Storage }).localStorage;
    return storage ?? null;
  } catch {
    return null;
  }
}

let warnedInMemory = false;
const memoryEntries = new Map<string, string>();

// A storage that never throws: without local storage the entries live in memory (with one warning), a
// failing or unreadable read counts as nothing stored and a failing write is dropped.
function guardedStorage(): Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> {
  const storage = localStorageOrNull();
  if (!storage && !warnedInMemory) {
    warnedInMemory = true;
    console.warn('local storage is unavailable: interface preferences are kept in memory only');
  }
  return {
    getItem(name: string) {
      let text: string | null;
      try {
        text = storage ? storage.getItem(name) : (memoryEntries.get(name) ?? null);
      } catch {
        return null;
      }
      if (text === null) return null;
      try {
        JSON.parse(text);
        return text;
      } catch {
        return null;
      }
    },
    setItem(name: string, value: string) {
      try {
        if (storage) storage.setItem(name, value);
        else memoryEntries.set(name, value);
      } catch {
        // A full or refused storage keeps the value in memory only.
      }
    },
    removeItem(name: string) {
      try {
        if (storage) storage.removeItem(name);
        else memoryEntries.delete(name);
      } catch {
        // As above.
      }
    },
  };
}

function storageForStores<S>(): PersistStorage<S> | undefined {
  return createJSONStorage<S>(() => guardedStorage() as Storage);
}

// Creates a store whose fields named in `persisted` survive a reload under `key`. `onLoaded` runs once the
// stored state has been read and merged, also when nothing was stored.
export function createPersistedStore<S extends object>(
  key: string,
  initializer: StateCreator<S, [], []>,
  persisted: readonly (keyof S)[],
  onLoaded?: (store: UseBoundStore<StoreApi<S>>) => void,
): UseBoundStore<StoreApi<S>> {
  const store = create<S>()(
    persist(initializer, {
      name: key,
      version: PERSISTED_STORE_VERSION,
      storage: storageForStores<S>(),
      partialize: (state) => Object.fromEntries(persisted.map((field) => [field, state[field]])) as S,
      // An entry of another version is ignored without complaint: the defaults apply.
      migrate: () => ({}) as S,
      merge: (stored, current) => {
        if (!stored || typeof stored !== 'object') return current;
        const picked = Object.fromEntries(
          Object.entries(stored as object).filter(([field]) => persisted.includes(field as keyof S)),
        );
        return { ...current, ...picked };
      },
    }) as StateCreator<S, [], []>,
  );
  if (onLoaded) {
    const hydration = (store as unknown as { persist: { hasHydrated: () => boolean; onFinishHydration: (fn: () => void) => void } }).persist;
    if (hydration.hasHydrated()) onLoaded(store);
    else hydration.onFinishHydration(() => onLoaded(store));
  }
  return store;
}

// Plain local-storage entries, outside any store: a failing storage reads as empty and a failed write is
// ignored.
export function readPlainEntry(key: string): string | null {
  try {
    return localStorageOrNull()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writePlainEntry(key: string, value: string): void {
  try {
    localStorageOrNull()?.setItem(key, value);
  } catch {
    // Ignored: the entry is only a convenience.
  }
}
