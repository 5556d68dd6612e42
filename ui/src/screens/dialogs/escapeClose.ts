// Escape closes the dialog on top, and no other. Dialogs stand on the shell's layers, so the one on top is the
// one drawn on top: the first full-window layer found under the window's centre. The policy gate, the update
// card and the onboarding wizard are such layers too: they take no Escape, but neither does anything under them.
import { useEffect, useRef, type RefObject } from 'react';

const LAYERS = '.modal-overlay, .zs-modal-backdrop, .ze-backdrop, .runner-lightbox, .ob-shell';

// The full-window layer drawn on top, or null when none is shown.
export function topLayer(): Element | null {
  if (typeof document.elementsFromPoint !== 'function') return null;
  for (const element of document.elementsFromPoint(window.innerWidth / 2, window.innerHeight / 2)) {
    if (element.matches(LAYERS)) return element;
  }
  return null;
}

// Calls `close` on Escape while `layer` (the dialog's backdrop) is on top and `enabled` holds (a dialog that is
// busy stays). A key that a field inside took for itself (a drop-down closing) is left alone.
export function useEscapeToClose(layer: RefObject<HTMLElement | null>, close: () => void, enabled = true): void {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!enabled) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented) return;
      if (!layer.current || topLayer() !== layer.current) return;
      event.preventDefault();
      latest.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [layer, enabled]);
}
