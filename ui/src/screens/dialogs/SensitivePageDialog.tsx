import { useState } from 'react';
import { dialog, errorText, invoke, useBridgeEvent } from '../../bridge';
import { useT } from '../../i18n';
import { useModalLayer } from './modalLayer';
import { pathPrefix, sensitivePageRequest, type SensitivePageRequest } from './runDialogs';

// The id of the flow loaded in the runner, offered by the runner once it has shown a flow.
let loadedFlowId: () => unknown = () => null;
export function setLoadedFlowSource(source: () => unknown): void {
  loadedFlowId = source;
}

// Tells that a run stopped at an account-security page and offers an exception for this flow and page.
export function SensitivePageDialog() {
  const t = useT();
  const [request, setRequest] = useState<SensitivePageRequest | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [done, setDone] = useState(false);

  useBridgeEvent('runner-event', (record) => {
    const next = sensitivePageRequest(record.payload, loadedFlowId());
    if (!next) return;
    setRequest(next);
    setBusy(false);
    setError('');
    setDone(false);
  });

  const layer = useModalLayer({ onEscape: busy ? null : () => setRequest(null) });

  if (!request) return null;
  const close = () => {
    if (!busy) setRequest(null);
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
    try {
      await invoke('add_sensitive_page_exception', { flowId: request.flowId, host: request.host, pathPrefix: prefix });
      setDone(true);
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
