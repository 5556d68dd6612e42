import { useState } from 'react';
import { errorText, invoke, useBridgeEvent } from '../../bridge';
import { useT } from '../../i18n';
import { useModalLayer } from './modalLayer';
import { useQuestionLease } from './questionLease';
import { folderGrantRequest, grantFolders } from './runDialogs';
import { Icon } from '../../shell/Icon';

// Asks to let flows read the folders a run was refused; the run itself is not started again. Every page shows it;
// the answer given in one (allowing, or putting it off) closes it in the others.
export function FolderGrantDialog() {
  const t = useT();
  const [folders, setFolders] = useState<string[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [done, setDone] = useState(false);
  const question = useQuestionLease(() => setFolders(null));

  useBridgeEvent('runner-event', (record) => {
    const request = folderGrantRequest(record.payload);
    if (!request) return;
    question.opened(record.payload);
    setFolders(request.folders);
    setBusy(false);
    setError('');
    setDone(false);
  });

  // Putting it off answers it too; closing the box once the folders are granted answers nothing more.
  const putOff = () => {
    setFolders(null);
    if (!done) void question.answer(async () => 'not-now').catch(() => false);
  };
  const layer = useModalLayer({ onEscape: busy ? null : putOff });

  if (!folders) return null;
  const close = () => {
    if (!busy) putOff();
  };
  const allow = async () => {
    setBusy(true);
    setError('');
    const grant = { refusal: null as string | null };
    const mine = await question
      .answer(async () => {
        grant.refusal = await grantFolders(folders, (path) => invoke('add_allowed_folder', { path }).catch((e) => Promise.reject(errorText(e))));
        // A refusal is shown here, and the lease kept: the person may try again.
        if (grant.refusal !== null) throw grant.refusal;
        return 'granted';
      })
      // What kept it from being answered (a refusal, or a claim that could not be made) is shown.
      .catch((failure) => {
        grant.refusal ??= errorText(failure);
        return true;
      });
    setBusy(false);
    if (!mine) setFolders(null);
    else if (grant.refusal === null) setDone(true);
    else setError(grant.refusal);
  };

  return (
    <div className="modal-overlay" ref={layer} onClick={close}>
      <div
        className="modal-box"
        role="dialog"
        aria-modal="true"
        aria-labelledby="folder-grant-title"
        data-testid="folder-grant"
        onClick={(event) => event.stopPropagation()}
      >
        <div className="modal-header">
          <h2 id="folder-grant-title">{t('folderGrant.title')}</h2>
          <button type="button" className="btn btn-ghost btn-icon btn-sm" aria-label={t('common.close')} data-layer-close disabled={busy} onClick={close}>
            x
          </button>
        </div>
        <div className="modal-body">
          {done ? (
            <p data-state="done">{t('folderGrant.done')}</p>
          ) : (
            <>
              <p>{t('folderGrant.body')}</p>
              <ul className="dialog-folder-list">
                {folders.map((folder) => (
                  <li key={folder}>
                    <Icon name="folder" />
                    <code>{folder}</code>
                  </li>
                ))}
              </ul>
              <p className="small muted">{t('folderGrant.why')}</p>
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
              {/* A permission starts on putting it off, so that Enter out of habit grants nothing. */}
              <button type="button" className="btn btn-secondary" data-autofocus disabled={busy} onClick={close}>
                {t('folderGrant.notNow')}
              </button>
              <button type="button" className="btn btn-primary" disabled={busy} onClick={allow}>
                {t('folderGrant.allow')}
              </button>
            </>
          )}
        </div>
      </div>
    </div>
  );
}
