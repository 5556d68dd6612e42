// A log box that follows its newest line. Only the box itself scrolls: bringing its last line into view would
// scroll every box around it as well, the workspace among them, and opening a page with a log would jump down
// to the log.
import { useEffect, useRef, type RefObject } from 'react';

// The ref goes on the scrolling box; whenever `lines` changes the box shows its end.
export function useScrolledToEnd<T extends HTMLElement>(lines: unknown): RefObject<T | null> {
  const box = useRef<T | null>(null);
  useEffect(() => {
    const element = box.current;
    if (element) element.scrollTop = element.scrollHeight;
  }, [lines]);
  return box;
}
