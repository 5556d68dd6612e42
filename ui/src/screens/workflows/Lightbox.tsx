// The full view of an image the runner, its side panel or a replay shows: a click outside, the close button
// or Escape closes it.
import { useModalLayer } from '../dialogs/modalLayer';
import { useRunStore } from './runState';

const close = () => useRunStore.getState().patch({ lightboxSrc: null });

export function Lightbox() {
  const src = useRunStore((state) => state.lightboxSrc);
  const layer = useModalLayer({ onEscape: close });
  if (!src) return null;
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
      <button type="button" className="runner-lightbox-close" aria-label="Close" data-layer-close onClick={close}>
        <span className="material-symbols-outlined">close</span>
      </button>
      <img src={src} alt="Preview" />
    </div>
  );
}
