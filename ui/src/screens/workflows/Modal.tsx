// The modal layer the screens' dialogs share: a backdrop whose click closes (unless the dialog is busy), a
// title, the content and a footer. It is a modal layer (modalLayer.ts): the focus moves in and stays, the page
// behind is inert, and Escape closes the dialog on top (unless it is busy).
import { useId, type ReactNode } from 'react';
import { useT } from '../../i18n';
import { useModalLayer } from '../dialogs/modalLayer';
import { Icon } from '../../shell/Icon';

// The stacking level of the dialog: the page dialogs lie above the feedback button and the sign-in dialog, the
// Workflows and Runs screens' own dialogs on the onboarding wizard's level under the feedback button, and the
// Flow Store's under the notification panel.
export type ModalLevel = 'page' | 'screen' | 'store';

const LEVEL_CLASSES: Record<ModalLevel, string> = {
  page: 'zs-modal-backdrop',
  screen: 'zs-modal-backdrop zs-level-screen',
  store: 'zs-modal-backdrop zs-level-store',
};

export interface ModalProps {
  title: string;
  onClose: () => void;
  busy?: boolean;
  footer?: ReactNode;
  children: ReactNode;
  testId?: string;
  wide?: boolean;
  level?: ModalLevel;
}

export function Modal({ title, onClose, busy = false, footer, children, testId, wide = false, level = 'page' }: ModalProps) {
  const t = useT();
  const layer = useModalLayer({ onEscape: busy ? null : onClose });
  const titleId = useId();
  return (
    <div
      ref={layer}
      className={LEVEL_CLASSES[level]}
      onMouseDown={(event) => {
        if (event.target === event.currentTarget && !busy) onClose();
      }}
    >
      <div className={wide ? 'zs-modal zs-modal-wide' : 'zs-modal'} role="dialog" aria-modal="true" aria-labelledby={titleId} data-testid={testId}>
        <div className="zs-modal-head">
          <h2 id={titleId}>{title}</h2>
          <button type="button" className="zs-icon-btn" aria-label={t('common.close')} data-layer-close disabled={busy} onClick={onClose}>
            <Icon name="close" />
          </button>
        </div>
        <div className="zs-modal-body">{children}</div>
        {footer && <div className="zs-modal-foot">{footer}</div>}
      </div>
    </div>
  );
}
