// The full view of an image the runner, its side panel or a replay shows: a click outside, the close button
// or Escape closes it.
import { useRef } from 'react';
import { useEscapeToClose } from '../dialogs/escapeClose';
import { useRunStore } from './runState';

export function Lightbox() {
  const src = useRunStore((state) => state.lightboxSrc);
  const layer = useRef<HTMLDivElement | null>(null);
  useEscapeToClose(layer, () => useRunStore.getState().patch({ lightboxSrc: null }), src !== null);
  if (!src) return null;
  const close = () => useRunStore.getState().patch({ lightboxSrc: null });
  return (
    <div
      ref={layer}
      className="runner-lightbox"
      role="dialog"
      aria-modal="true"
      aria-label="Preview"
      data-testid="lightbox"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) close();
      }}
    >
      <button type="button" className="runner-lightbox-close" aria-label="Close" onClick={close}>
        <span className="material-symbols-outlined">close</span>
      </button>
      <img src={src} alt="Preview" />
    </div>
  );
}
