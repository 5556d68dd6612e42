// A wide table's own sideways scroller: in a narrow window the table scrolls inside it, and the page keeps the
// window's width (the whole page scrolling sideways would put the page's own buttons out of sight). The box is a
// region named after the table; the keyboard reaches what lies beyond its edge through the table's controls,
// which bring themselves into view as they take the focus.
import type { ReactNode } from 'react';

export function TableScroll({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="zs-table-scroll" role="region" aria-label={label}>
      {children}
    </div>
  );
}
