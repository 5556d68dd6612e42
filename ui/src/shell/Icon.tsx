// A glyph of the icon font. The font draws a word ("content_copy") as its picture, so the word itself must never
// reach assistive technology: a screen reader would read it out as part of the name of the button around it.
// Every icon of the interface is drawn through this component, which hides it; a control that shows only an
// icon gets its name from its own aria-label.
import type { HTMLAttributes } from 'react';

type IconProps = { name: string } & Omit<HTMLAttributes<HTMLSpanElement>, 'children' | 'aria-hidden'>;

export function Icon({ name, className, ...rest }: IconProps) {
  return (
    <span {...rest} className={className ? `material-symbols-outlined ${className}` : 'material-symbols-outlined'} aria-hidden="true">
      {name}
    </span>
  );
}
