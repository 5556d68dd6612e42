import { useCallback, type ReactNode } from 'react';
import { useT } from '../i18n';
import { useToastStore, type Toast } from './toasts';
import { Icon } from './Icon';

const KIND_ICONS: Record<Toast['kind'], string> = { error: 'error', ok: 'check_circle', info: 'info' };

function copyText(text: string): void {
  navigator.clipboard?.writeText(text).catch(() => undefined);
}

function ToastView({ toast }: { toast: Toast }) {
  const t = useT();
  const dismiss = useToastStore((state) => state.dismiss);
  return (
    <div className={`toast toast-${toast.kind}`} data-kind={toast.kind}>
      <Icon name={KIND_ICONS[toast.kind]} className="toast-icon" />
      <div className="toast-body">
        <div className="toast-title">{toast.title}</div>
        {toast.detail && <div className="toast-detail">{toast.detail}</div>}
        {toast.action && (
          <button
            type="button"
            className="btn btn-sm btn-secondary toast-action"
            onClick={() => {
              toast.action?.run();
              dismiss(toast.id);
            }}
          >
            {toast.action.label}
          </button>
        )}
      </div>
      {toast.kind === 'error' && toast.detail && (
        <button
          type="button"
          className="btn btn-ghost btn-icon btn-sm"
          title={t('runner.node.copyError')}
          aria-label={t('runner.node.copyError')}
          onClick={() => copyText(`${toast.title}\n${toast.detail}`)}
        >
          <Icon name="content_copy" />
        </button>
      )}
      <button type="button" className="btn btn-ghost btn-icon btn-sm toast-close" title={t('common.close')} aria-label={t('common.close')} onClick={() => dismiss(toast.id)}>
        <Icon name="close" />
      </button>
    </div>
  );
}

// The room the stack takes at the foot of the window, with a margin above it.
export const TOAST_RESERVE_VARIABLE = '--toast-reserve';
const RESERVE_MARGIN_PX = 12;

// Publishes, while the stack shows, how much of the window's foot it takes, as a CSS variable that the modal
// layers leave free: the toasts lie above every dialog and an error toast stays until it is closed, so without
// it a toast would cover a dialog's buttons in a small window.
function useReservedFoot(): (stack: HTMLDivElement | null) => (() => void) | undefined {
  return useCallback((stack: HTMLDivElement | null) => {
    if (!stack) return undefined;
    const root = document.documentElement;
    const measure = () => {
      const top = stack.getBoundingClientRect().top;
      root.style.setProperty(TOAST_RESERVE_VARIABLE, `${Math.max(0, Math.ceil(window.innerHeight - top + RESERVE_MARGIN_PX))}px`);
    };
    measure();
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(measure);
    observer?.observe(stack);
    window.addEventListener('resize', measure);
    return () => {
      observer?.disconnect();
      window.removeEventListener('resize', measure);
      root.style.removeProperty(TOAST_RESERVE_VARIABLE);
    };
  }, []);
}

// The stack at the bottom right: other notices given by the shell first (soft-ask, notification pop-ups),
// then the toasts. Its live region stands from the start, empty and taking no room while there is nothing to
// show: a screen reader speaks only of changes inside a region it already knew, so a region made together with
// its first toast would leave that toast unsaid.
export function ToastStack({ before }: { before?: ReactNode }) {
  const toasts = useToastStore((state) => state.toasts);
  const reserve = useReservedFoot();
  const hasBefore = before !== undefined && before !== null && before !== false;
  const empty = toasts.length === 0 && !hasBefore;
  return (
    <div
      className={empty ? 'toast-stack is-empty' : 'toast-stack'}
      ref={empty ? undefined : reserve}
      role="status"
      aria-live="polite"
      data-layer-above
      data-testid="toast-region"
    >
      {before}
      {toasts.map((toast) => (
        <ToastView key={toast.id} toast={toast} />
      ))}
    </div>
  );
}
