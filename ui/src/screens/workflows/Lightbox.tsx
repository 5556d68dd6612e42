// The full view of an image the runner, its side panel or a replay shows: a click outside, the close button
// or Escape closes it. What opens it is a button holding the picture (LightboxOpener), so that the keyboard
// reaches every picture that opens on a click; the view's modal layer gives the focus back to that button when
// it closes.
import type { ReactNode } from 'react';
import { useT } from '../../i18n';
import { useModalLayer } from '../dialogs/modalLayer';
import { useRunStore } from './runState';
import { Icon } from '../../shell/Icon';

const close = () => useRunStore.getState().patch({ lightboxSrc: null });
export const openLightbox = (src: string) => useRunStore.getState().patch({ lightboxSrc: src });

export interface LightboxOpenerProps {
  src: string;
  // What the picture shows, in the interface's language: the button's name.
  label: string;
  // A picture that fills its column: the button fills it too.
  wide?: boolean;
  title?: string;
  children: ReactNode;
}

export function LightboxOpener({ src, label, wide = false, title, children }: LightboxOpenerProps) {
  return (
    <button
      type="button"
      className={wide ? 'zs-image-btn wide' : 'zs-image-btn'}
      aria-label={label}
      aria-haspopup="dialog"
      title={title}
      data-action="open-image"
      onClick={() => openLightbox(src)}
    >
      {children}
    </button>
  );
}

export function Lightbox() {
  const t = useT();
  const src = useRunStore((state) => state.lightboxSrc);
  const layer = useModalLayer({ onEscape: close });
  if (!src) return null;
  return (
    <div
      ref={layer}
      className="runner-lightbox"
      role="dialog"
      aria-modal="true"
      aria-label={t('runner.lightbox.title')}
      data-testid="lightbox"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) close();
      }}
    >
      <button type="button" className="runner-lightbox-close" aria-label={t('common.close')} data-layer-close onClick={close}>
        <Icon name="close" />
      </button>
      <img src={src} alt={t('runner.lightbox.title')} />
    </div>
  );
}
