// Where the focus goes when the element that had it leaves the page with the view it belonged to: the flow
// card pressed to open a flow, the row of a run opened in its replay, the run button replaced by the runner.
// The browser leaves the focus on the page's body then, and the next Tab would start over at the top of the
// sidebar, far from the view that replaced the old one. The workspace takes the focus instead, for that moment
// only, so that Tab goes on into the new view.
//
// A modal layer gives the focus back by its own rules (modalLayer.ts), so nothing happens while one is open;
// a focus the user moved elsewhere (a click on the sidebar) is left alone.
import { useEffect, useRef, type RefObject } from 'react';
import { focusForNow, modalLayerOpen } from '../screens/dialogs/modalLayer';

// Whether the focus was lost with `last`, the element inside the workspace that had it last.
export function focusLostWith(last: { isConnected: boolean } | null, active: unknown, body: unknown, layerOpen: boolean): boolean {
  if (!last || last.isConnected || layerOpen) return false;
  return active === null || active === body;
}

export function useFocusKeeper<T extends HTMLElement>(): RefObject<T | null> {
  const area = useRef<T | null>(null);
  useEffect(() => {
    const workspace = area.current;
    if (!workspace) return undefined;
    let last: Element | null = null;
    const onFocusIn = (event: FocusEvent) => {
      last = event.target instanceof Element && workspace.contains(event.target) ? event.target : null;
    };
    // A focus left for nothing while its element stays (a click on a blank part of the page) was given up by
    // the user: the element going away later takes nothing with it. Looked at once the current change is over,
    // as a browser may announce the loss while it takes the element out.
    const onFocusOut = (event: FocusEvent) => {
      const left = event.target;
      if (event.relatedTarget !== null || !(left instanceof Element) || left !== last) return;
      queueMicrotask(() => {
        if (last === left && left.isConnected && document.activeElement !== left) last = null;
      });
    };
    // The workspace is a focus target only while it holds the focus: with a tabindex for good, a click on any
    // blank part of the page would focus it too.
    const observer = new MutationObserver(() => {
      if (!focusLostWith(last, document.activeElement, document.body, modalLayerOpen())) return;
      last = null;
      focusForNow(workspace);
    });
    document.addEventListener('focusin', onFocusIn, true);
    document.addEventListener('focusout', onFocusOut, true);
    observer.observe(workspace, { childList: true, subtree: true });
    return () => {
      document.removeEventListener('focusin', onFocusIn, true);
      document.removeEventListener('focusout', onFocusOut, true);
      observer.disconnect();
    };
  }, []);
  return area;
}
