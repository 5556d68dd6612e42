// The modal layer the screens' dialogs share: a backdrop whose click closes (unless the dialog is busy), a
// title, the content and a footer; Escape closes the dialogs that ask for it.
import { useEffect, useRef, type ReactNode } from 'react';

export interface ModalProps {
  title: string;
  onClose: () => void;
  busy?: boolean;
  footer?: ReactNode;
  children: ReactNode;
  testId?: string;
  wide?: boolean;
  // Escape closes the dialog while it is the topmost one. Off by default: fields inside some dialogs use
  // Escape themselves (a drop-down closes with it).
  closeOnEscape?: boolean;
}

export function Modal({ title, onClose, busy = false, footer, children, testId, wide = false, closeOnEscape = false }: ModalProps) {
  const backdrop = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    if (!closeOnEscape || busy) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented) return;
      const open = document.querySelectorAll('.zs-modal-backdrop');
      if (open[open.length - 1] !== backdrop.current) return;
      event.preventDefault();
      onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [closeOnEscape, busy, onClose]);
  return (
    <div
      ref={backdrop}
      className="zs-modal-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget && !busy) onClose();
      }}
    >
      <div className={wide ? 'zs-modal zs-modal-wide' : 'zs-modal'} role="dialog" aria-modal="true" aria-label={title} data-testid={testId}>
        <div className="zs-modal-head">
          <h2>{title}</h2>
          <button type="button" className="zs-icon-btn" aria-label="Close" disabled={busy} onClick={onClose}>
            <span className="material-symbols-outlined">close</span>
          </button>
        </div>
        <div className="zs-modal-body">{children}</div>
        {footer && <div className="zs-modal-foot">{footer}</div>}
      </div>
    </div>
  );
}
