// The modal layer the screens' dialogs share: a backdrop whose click closes (unless the dialog is busy), a
// title, the content and a footer; Escape closes the dialog on top (unless it is busy).
import { useRef, type ReactNode } from 'react';
import { useEscapeToClose } from '../dialogs/escapeClose';

export interface ModalProps {
  title: string;
  onClose: () => void;
  busy?: boolean;
  footer?: ReactNode;
  children: ReactNode;
  testId?: string;
  wide?: boolean;
}

export function Modal({ title, onClose, busy = false, footer, children, testId, wide = false }: ModalProps) {
  const backdrop = useRef<HTMLDivElement | null>(null);
  useEscapeToClose(backdrop, onClose, !busy);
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
