import { useEffect } from 'react';
import './dialogs.css';
import { useT } from '../../i18n';
import { useModalLayer } from './modalLayer';
import { closeUpdateError, dismissUpdate, installUpdate, startUpdateChecks, useUpdateStore } from './updateState';
import { Icon } from '../../shell/Icon';

// The ready update, the install under way, or the install's failure. Neither closes on a click outside nor
// with Escape: each says what to do with its own buttons.
export function UpdateCard() {
  const t = useT();
  const update = useUpdateStore();
  const layer = useModalLayer();
  useEffect(() => startUpdateChecks(), []);

  if (update.status === 'error')
    return (
      <div className="modal-overlay" ref={layer}>
        <div className="modal-box" role="alertdialog" aria-modal="true" aria-labelledby="update-error-title">
          <div className="modal-header">
            <h2 id="update-error-title">{t('update.errorTitle')}</h2>
          </div>
          <div className="modal-body">
            <p>{update.error === 'offline' ? t('update.errorOffline') : t('update.errorInstall')}</p>
          </div>
          <div className="modal-footer">
            <button type="button" className="btn btn-primary" onClick={closeUpdateError}>
              {t('common.close')}
            </button>
          </div>
        </div>
      </div>
    );

  const installing = update.status === 'installing';
  if (!installing && !(update.status === 'ready' && !update.dismissed)) return null;
  return (
    <div className="modal-overlay" ref={layer}>
      <div className="modal-box update-card" role="dialog" aria-modal="true" aria-labelledby="update-card-title">
        <div className="modal-body">
          <div className="update-card-head">
            <span className="update-logo">
              <img src="/zolta.svg" alt="" width={44} height={44} />
            </span>
            <span className="chip chip-accent">{t('update.newBadge')}</span>
          </div>
          <h2 id="update-card-title">{t('update.title', { version: update.version ?? '' })}</h2>
          <p>{installing ? t('update.installing') : t('update.availableBody')}</p>
          {update.notes && !installing && (
            <div className="update-notes">
              <div className="field-label">{t('update.whatsNew')}</div>
              <div className="update-notes-text">{update.notes}</div>
            </div>
          )}
        </div>
        <div className="modal-footer">
          {installing ? (
            <div className="update-progress" role="progressbar" />
          ) : (
            <>
              <button type="button" className="btn btn-ghost" onClick={dismissUpdate}>
                {t('update.later')}
              </button>
              {/* The install button takes the focus when the card appears. */}
              <button type="button" className="btn btn-primary" data-autofocus onClick={() => void installUpdate()}>
                <Icon name="restart_alt" />
                {t('update.updateNow')}
              </button>
            </>
          )}
        </div>
      </div>
    </div>
  );
}
