// Keeps what the keyboard focuses inside a graph view (a step, a control on it, a link) in view.
import { useEffect } from 'react';
import { useReactFlow } from '@xyflow/react';
import { revealShift } from './viewMoves';

// The room a focused item keeps from the view's edges once brought into it.
const REVEAL_MARGIN = 16;

// Keeps the control that the keyboard focuses inside the canvas in view: the view moves to it, and the browser's
// own scrolling, which would shift the canvas's clipped boxes and leave the view out of step, is undone. A focus
// that a pointer gave (the control is under it already) moves nothing.
export function FocusReveal({ container }: { container: HTMLDivElement | null }) {
  const flow = useReactFlow();
  useEffect(() => {
    if (!container) return;
    // The boxes that clip the view are scrolled back: only the view's own offset moves it.
    const unscroll = (from: Element) => {
      for (let box = from.parentElement; box && box !== container; box = box.parentElement) {
        if (box.scrollTop !== 0) box.scrollTop = 0;
        if (box.scrollLeft !== 0) box.scrollLeft = 0;
      }
    };
    const reveal = (event: FocusEvent) => {
      const target = event.target instanceof Element ? event.target : null;
      const item = target?.closest('.react-flow__node, .react-flow__edge');
      // NOTE: a focus that a press gave is left alone, scroll and all: moving anything between the press and
      // its release would take the release, and so the click, away from the control.
      if (!target || !item || !container.contains(item) || !target.matches(':focus-visible')) return;
      unscroll(target);
      const pane = container.querySelector('.react-flow') ?? container;
      const { dx, dy } = revealShift(item.getBoundingClientRect(), pane.getBoundingClientRect(), REVEAL_MARGIN);
      if (dx !== 0 || dy !== 0) {
        const { x, y, zoom } = flow.getViewport();
        void flow.setViewport({ x: x + dx, y: y + dy, zoom });
      }
      // The canvas itself may lie partly outside the window (a narrow one): once the view has moved, the page
      // brings the control in.
      requestAnimationFrame(() => {
        if (document.activeElement !== target) return;
        unscroll(target);
        target.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      });
    };
    container.addEventListener('focusin', reveal);
    return () => container.removeEventListener('focusin', reveal);
  }, [container, flow]);
  return null;
}
