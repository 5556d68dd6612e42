import { useState } from 'react';
import { dialog, errorText, invoke, useBridgeEvent } from '../../bridge';
import { useT } from '../../i18n';
import { useModalLayer } from './modalLayer';
import { useQuestionLease } from './questionLease';
import { pathPrefix, sensitivePageRequest, type SensitivePageRequest } from './runDialogs';

// Tells that a run stopped at an account-security page and offers an exception for the run's flow and the page.
// Every page shows it; the answer given in one (an exception, or keeping the block) closes it in the others.
export function SensitivePageDialog() {
  const t = useT();
  const [request, setRequest] = useState<SensitivePageRequest | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [done, setDone] = useState(false);
  const question = useQuestionLease(() => setRequest(null));

  useBridgeEvent('runner-event', (record) => {
    const next = sensitivePageRequest(record.payload);
    if (!next) return;
    question.opened(record.payload);
    setRequest(next);
    setBusy(false);
    setError('');
    setDone(false);
  });

  // Keeping the block answers it too; closing the box once the exception is added answers nothing more.
  const keep = () => {
    setRequest(null);
    if (!done) void question.answer(async () => 'kept').catch(() => false);
  };
  const layer = useModalLayer({ onEscape: busy ? null : keep });

  if (!request) return null;
  const close = () => {
    if (!busy) keep();
  };
  const allow = async () => {
    if (!request.flowId) {
      setError(t('sensitive.noFlow'));
      return;
    }
    const prefix = pathPrefix(request.url);
    const label = t('sensitive.allow');
    const accepted = await dialog
      .confirm(t('sensitive.confirm', { flow: request.flowId, host: request.host, path: prefix ?? '' }), {
        kind: 'warning',
        okLabel: label,
        cancelLabel: t('sensitive.keep'),
      })
      .catch(() => false);
    if (!accepted) return;
    setBusy(true);
    setError('');
    const flowId = request.flowId;
    try {
      const mine = await question.answer(async () => {
        await invoke('add_sensitive_page_exception', { flowId, host: request.host, pathPrefix: prefix });
        return 'allowed';
      });
      if (mine) setDone(true);
      else setRequest(null);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="modal-overlay" ref={layer} onClick={close}>
      <div
        className="modal-box"
        role="dialog"
        aria-modal="true"
        aria-labelledby="sensitive-page-title"
        data-testid="sensitive-page"
        onClick={(event) => event.stopPropagation()}
      >
        <div className="modal-header">
          <h2 id="sensitive-page-title">{t('sensitive.title')}</h2>
          <button type="button" className="btn btn-ghost btn-icon btn-sm" aria-label={t('common.close')} data-layer-close disabled={busy} onClick={close}>
            x
          </button>
        </div>
        <div className="modal-body">
          {done ? (
            <p>{t('sensitive.allowed')}</p>
          ) : (
            <>
              <p>{t('sensitive.body', { host: request.host, group: request.group })}</p>
              <code className="mono">{t('sensitive.url', { url: request.url })}</code>
              {error && <p className="error">{error}</p>}
            </>
          )}
        </div>
        <div className="modal-footer">
          {done ? (
            <button type="button" className="btn btn-primary" onClick={close}>
              {t('common.close')}
            </button>
          ) : (
            <>
              {/* A permission starts on keeping the block, so that Enter out of habit allows nothing. */}
              <button type="button" className="btn btn-secondary" data-autofocus disabled={busy} onClick={close}>
                {t('sensitive.keep')}
              </button>
              <button type="button" className="btn btn-primary" disabled={busy} onClick={allow}>
                {t('sensitive.allow')}
              </button>
            </>
          )}
        </div>
      </div>
    </div>
  );
}
