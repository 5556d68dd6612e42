import { useState } from 'react';
import { useT } from '../../i18n';
import { useModalLayer } from '../dialogs/modalLayer';
import { splitLicenses, type LicenseParts } from './licenses';
import { Group } from './parts';

type Loaded = { state: 'loading' } | { state: 'error' } | { state: 'ok'; parts: LicenseParts };

export function LicensesTab() {
  const t = useT();
  const [open, setOpen] = useState(false);
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [showFull, setShowFull] = useState(false);
  const layer = useModalLayer({ onEscape: () => setOpen(false) });

  const show = () => {
    setOpen(true);
    if (loaded) return;
    setLoaded({ state: 'loading' });
    fetch('/THIRD-PARTY-LICENSES.txt')
      .then(async (response) => {
        if (!response.ok) throw new Error(String(response.status));
        setLoaded({ state: 'ok', parts: splitLicenses(await response.text()) });
      })
      .catch(() => setLoaded({ state: 'error' }));
  };

  return (
    <Group label={t('settings.licenses.label')} hint={t('settings.licenses.hint')}>
      <button type="button" className="btn btn-secondary" onClick={show}>
        {t('settings.licenses.open')}
      </button>
      {open && (
        <div className="modal-overlay" ref={layer} onClick={() => setOpen(false)}>
          <div
            className="modal-box licenses-modal"
            role="dialog"
            aria-modal="true"
            aria-labelledby="licenses-title"
            onClick={(event) => event.stopPropagation()}
          >
            <div className="modal-header">
              <h2 id="licenses-title">{t('settings.licenses.label')}</h2>
              <button type="button" className="btn btn-ghost btn-icon btn-sm" aria-label={t('common.close')} data-layer-close onClick={() => setOpen(false)}>
                ×
              </button>
            </div>
            <div className="modal-body">
              {loaded?.state === 'loading' && <p className="muted">{t('settings.licenses.loading')}</p>}
              {loaded?.state === 'error' && <p className="error">{t('settings.licenses.error')}</p>}
              {loaded?.state === 'ok' && (
                <>
                  <pre className="licenses-text" role="region" aria-label={t('settings.licenses.label')} tabIndex={0}>
                    {loaded.parts.overview}
                  </pre>
                  {loaded.parts.full !== null && (
                    <>
                      <button type="button" className="btn btn-secondary" onClick={() => setShowFull((shown) => !shown)}>
                        {showFull ? t('settings.licenses.hideFull') : t('settings.licenses.showFull')}
                      </button>
                      {showFull && (
                        <pre className="licenses-text" role="region" aria-label={t('settings.licenses.showFull')} tabIndex={0}>
                          {loaded.parts.full}
                        </pre>
                      )}
                    </>
                  )}
                </>
              )}
            </div>
          </div>
        </div>
      )}
    </Group>
  );
}
