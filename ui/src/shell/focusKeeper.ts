// Where the focus goes when the element that had it can no longer hold it without the user having moved it. The
// browser leaves the focus on the page's body then, a screen reader loses its place, and the next Tab starts over
// at the top of the sidebar. That happens in three ways, each answered here for the whole workspace:
//
// - The element left the page with the view it belonged to (the flow card pressed to open a flow, the row of a
//   run opened in its replay): the workspace takes the focus for that moment, so that Tab goes on into the view
//   that replaced the old one.
// - The element was replaced by another that does its job now: a profile's "Mở" by "Đóng", a run's "Chạy" by
//   "Dừng". Both carry the same focus slot (focusSlot.ts), and the focus goes to the one in the page. The same holds
//   for a button disabled while its work runs ("Đang mở…", "Importing..."): the workspace keeps the focus until
//   the button, or what took its place, can take it again. A picker or a page card opened meanwhile gives the
//   focus back to the workspace when it closes (the button could not take it then), and the button gets it as
//   soon as it is enabled.
// - The element was moved within the page (a queue task's card put elsewhere in the list, which a browser engine
//   may do by taking it out and putting it back): it takes the focus back at once.
//
// A modal layer gives the focus back by its own rules (modalLayer.ts), so nothing is handed over while one is
// open; a focus the user moved elsewhere (a click on the sidebar, on a blank part of the page) is left alone.
import { useEffect, useRef, type RefObject } from 'react';
import { focusForNow, modalLayerOpen } from '../screens/dialogs/modalLayer';
import { canTakeFocus, replacementOf } from './focusSlot';

// Whether the focus was lost with `last`, the element inside the workspace that had it last.
export function focusLostWith(last: { isConnected: boolean } | null, active: unknown, body: unknown, layerOpen: boolean): boolean {
  if (!last || last.isConnected || layerOpen) return false;
  return active === null || active === body;
}

// What to do when the focus fell to the body from an element that is still in the page: nothing when the user
// pressed the pointer elsewhere (a click on a blank part gives the focus up), focus it again when it can take
// the focus (it was moved in the page), else wait for it or its replacement (it was disabled).
export type StillThere = 'leave' | 'refocus' | 'wait';
export function answerWhenStillThere(focusable: boolean, pointedElsewhere: boolean): StillThere {
  if (pointedElsewhere) return 'leave';
  return focusable ? 'refocus' : 'wait';
}

const onBody = (): boolean => document.activeElement === null || document.activeElement === document.body;

export function useFocusKeeper<T extends HTMLElement>(): RefObject<T | null> {
  const area = useRef<T | null>(null);
  useEffect(() => {
    const workspace = area.current;
    if (!workspace) return undefined;
    // The element inside the workspace that had the focus last; it stays known while a modal layer opened from
    // it has the focus.
    let last: Element | null = null;
    // The element whose focus was lost, to be given back to it or to its replacement once one can take it.
    let held: Element | null = null;
    // Whether the pointer went down outside the focused element since it took the focus.
    let pointedElsewhere = false;

    const handOver = () => {
      if (!held || modalLayerOpen()) return;
      if (!onBody() && document.activeElement !== workspace) return;
      const target = replacementOf(held, workspace);
      if (!target) return;
      held = null;
      target.focus();
    };
    // The focus waits on the workspace (a stop only while it holds the focus) for `element` or its replacement.
    const hold = (element: Element) => {
      held = element;
      last = null;
      if (onBody()) focusForNow(workspace);
      handOver();
    };

    const onFocusIn = (event: FocusEvent) => {
      const target = event.target;
      if (target === workspace) {
        // Parked here by this piece, or by a closing layer whose opener could not take the focus back.
        if (!held && last && !canTakeFocus(last)) held = last;
        last = null;
        handOver();
        return;
      }
      if (target instanceof Element && workspace.contains(target)) {
        last = target;
        held = null;
        pointedElsewhere = false;
        return;
      }
      // A picker or a dialog opened from the page: the page's element stays known for when the layer closes.
      if (modalLayerOpen()) return;
      last = null;
      held = null;
    };
    const onFocusOut = (event: FocusEvent) => {
      const left = event.target;
      if (event.relatedTarget !== null || !(left instanceof Element) || left !== last) return;
      // Looked at once the current change is over, as a browser may announce the loss while it takes the
      // element out; an element that left the page is the observer's.
      queueMicrotask(() => {
        if (last !== left || !left.isConnected || !onBody() || modalLayerOpen()) return;
        const answer = answerWhenStillThere(canTakeFocus(left), pointedElsewhere);
        if (answer === 'leave') last = null;
        else if (answer === 'refocus') (left as HTMLElement).focus();
        else hold(left);
      });
    };
    const onPointerDown = (event: PointerEvent) => {
      // A press in a picker or a dialog opened from the page acts there: the page's element still gets the focus
      // back when the layer closes.
      if (modalLayerOpen()) return;
      pointedElsewhere = !(last && event.target instanceof Node && last.contains(event.target));
      // The user acts elsewhere: nothing waits for the focus any more.
      held = null;
    };
    const observer = new MutationObserver(() => {
      if (focusLostWith(last, document.activeElement, document.body, modalLayerOpen())) hold(last!);
      else handOver();
    });
    document.addEventListener('focusin', onFocusIn, true);
    document.addEventListener('focusout', onFocusOut, true);
    window.addEventListener('pointerdown', onPointerDown, true);
    // A button enabled again or a replacement drawn changes the workspace's elements or their `disabled`.
    observer.observe(workspace, { childList: true, subtree: true, attributes: true, attributeFilter: ['disabled', 'inert', 'hidden'] });
    return () => {
      document.removeEventListener('focusin', onFocusIn, true);
      document.removeEventListener('focusout', onFocusOut, true);
      window.removeEventListener('pointerdown', onPointerDown, true);
      observer.disconnect();
    };
  }, []);
  return area;
}
