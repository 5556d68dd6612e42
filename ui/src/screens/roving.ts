// The arrow keys of a group that is one stop of the Tab key (the items of a menu, the tabs of a tab list), as
// the WAI-ARIA Authoring Practices give them: the arrows of the group's direction move to the next or the
// previous member and wrap around at the ends, Home and End go to the first and the last. Tab leaves the group.
import { useId, type KeyboardEvent } from 'react';

export type Orientation = 'horizontal' | 'vertical';

// The member the key moves to from `current` in a group of `count`, or null for a key the group leaves alone.
export function rovingTarget(key: string, current: number, count: number, orientation: Orientation): number | null {
  if (count <= 0) return null;
  const [previous, next] = orientation === 'vertical' ? ['ArrowUp', 'ArrowDown'] : ['ArrowLeft', 'ArrowRight'];
  if (key === next) return current < 0 ? 0 : (current + 1) % count;
  if (key === previous) return current < 0 ? count - 1 : (current - 1 + count) % count;
  if (key === 'Home') return 0;
  if (key === 'End') return count - 1;
  return null;
}

// A tab list whose tabs select on the arrow keys: only the selected tab is a stop of the Tab key, and the panel
// it controls follows it. The caller draws the tabs and the panel with the attributes given here; `select`
// shows the tab chosen.
export function useTabs<K extends string>(keys: readonly K[], selected: K, select: (key: K) => void, orientation: Orientation) {
  const base = useId();
  const tabId = (key: K) => `${base}tab-${key}`;
  const panelId = `${base}panel`;
  const onKeyDown = (event: KeyboardEvent<HTMLElement>) => {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const target = rovingTarget(event.key, keys.indexOf(selected), keys.length, orientation);
    if (target === null) return;
    event.preventDefault();
    select(keys[target]);
    document.getElementById(tabId(keys[target]))?.focus();
  };
  return {
    list: { role: 'tablist', 'aria-orientation': orientation },
    tab: (key: K) => ({
      id: tabId(key),
      role: 'tab',
      'aria-selected': key === selected,
      'aria-controls': panelId,
      tabIndex: key === selected ? 0 : -1,
      onKeyDown,
      onClick: () => select(key),
    }),
    panel: { id: panelId, role: 'tabpanel', 'aria-labelledby': tabId(selected), tabIndex: 0 },
  } as const;
}
