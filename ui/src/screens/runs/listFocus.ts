// Where the focus goes when the control that had it leaves the run list with what it did: the delete button of a
// run deleted from its confirmation, "Tải thêm" gone with the last page. The browser would leave the focus on
// the page itself, and a screen reader would start over from the top; the control that now stands in the place
// of the one that went takes it instead.
import { useCallback, useLayoutEffect, useRef, type RefObject } from 'react';

export type FocusTarget = () => HTMLElement | null;

type ListRef = RefObject<HTMLElement | null>;

// A control of a run's row: its name, which opens the run, or its delete button.
function runControl(list: ListRef, runId: string | null | undefined, action: 'open-run' | 'delete-run'): HTMLElement | null {
  if (!list.current || !runId) return null;
  return list.current.querySelector<HTMLElement>(`[data-run-id="${CSS.escape(runId)}"] [data-action=${action}]`);
}

// Whether the focus was lost with the control that had it: on the page's body, or held on the page's main area
// by the workspace's focus keeper while the control waited, disabled.
function focusLost(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body || active.matches('[data-focus-home]');
}

// After a run of `rows` is deleted: the delete button of the run after it; for the last run "Tải thêm" when it is
// drawn, else the delete button of the run before it; the list's first control when no run is left.
export function placeOfDeleted(
  list: ListRef,
  rows: readonly { run_id: string }[],
  runId: string,
  controls: { loadMore: RefObject<HTMLElement | null>; first: RefObject<HTMLElement | null> },
): FocusTarget {
  const index = rows.findIndex((row) => row.run_id === runId);
  const next = index >= 0 ? rows[index + 1]?.run_id : null;
  const previous = index > 0 ? rows[index - 1].run_id : null;
  return () => runControl(list, next, 'delete-run') ?? controls.loadMore.current ?? runControl(list, previous, 'delete-run') ?? controls.first.current;
}

// After "Tải thêm" brought the last page and went: the first run it brought (the last run of `rows` when it
// brought none), if the focus went with the button rather than elsewhere meanwhile.
export function placeOfLoadMore(list: ListRef, rows: readonly { run_id: string }[], brought: readonly { run_id: string }[]): FocusTarget {
  const first = brought[0]?.run_id ?? rows.at(-1)?.run_id;
  return () => (focusLost() ? runControl(list, first, 'open-run') : null);
}

// Returns a function that asks for the focus to go to what `target` finds once the list is drawn with the change
// the caller makes next (a state change made in the same step). It is looked up before the browser paints, after
// a closing dialog has given the focus back by its own rules, which cannot know the row that went.
export function useFocusAfterChange(): (target: FocusTarget) => void {
  const pending = useRef<FocusTarget | null>(null);
  useLayoutEffect(() => {
    const target = pending.current;
    if (!target) return;
    pending.current = null;
    target()?.focus();
  });
  return useCallback((target: FocusTarget) => {
    pending.current = target;
  }, []);
}
