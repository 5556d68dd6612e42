// The full view of an image the runner, its side panel or a replay shows: a click outside, the close button
// or Escape closes it.
import { useEffect } from 'react';
import { useRunStore } from './runState';

export function Lightbox() {
  const src = useRunStore((state) => state.lightboxSrc);
  useEffect(() => {
    if (!src) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') useRunStore.getState().patch({ lightboxSrc: null });
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [src]);
  if (!src) return null;
  const close = () => useRunStore.getState().patch({ lightboxSrc: null });
  return (
    <div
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
