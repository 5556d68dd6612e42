// The feedback dialog with its floating button: a description, the application version, the system name,
// the worker log tail and an optional screenshot, sent through the application.
import { useEffect, useState } from 'react';
import { dialog, errorText, invoke } from '../../bridge';
import { useT } from '../../i18n';
import { toast } from '../../shell/toasts';
import { useModalLayer } from '../dialogs/modalLayer';
import { DESCRIPTION_LIMIT, LOG_TAIL_LIMIT, closeFeedbackDialog, openFeedbackWithText, takeFeedbackPrefill, useFeedbackDialog } from './feedbackStore';
import { Icon } from '../../shell/Icon';
import './notifications.css';

interface FeedbackContext {
  appVersion?: string;
  os?: string;
  workerLogTail?: string;
}

const IMAGE_TYPES: Record<string, string> = { png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', webp: 'image/webp' };

function imageType(path: string): string {
  const extension = path.split('.').pop()?.toLowerCase() ?? '';
  return IMAGE_TYPES[extension] ?? 'image/png';
}

function FeedbackForm() {
  const t = useT();
  const [description, setDescription] = useState(() => takeFeedbackPrefill().slice(0, DESCRIPTION_LIMIT));
  const [version, setVersion] = useState<string | null>(null);
  const [os, setOs] = useState<string | null>(null);
  const [logTail, setLogTail] = useState('');
  const [shotPath, setShotPath] = useState<string | null>(null);
  const [shotData, setShotData] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState('');

  useEffect(() => {
    let gone = false;
    invoke<FeedbackContext>('get_feedback_context').then(
      (context) => {
        if (gone) return;
        setVersion(context?.appVersion ?? '');
        setOs(context?.os ?? '');
        setLogTail((context?.workerLogTail ?? '').slice(-LOG_TAIL_LIMIT));
      },
      (failure) => {
        if (!gone) setError(errorText(failure));
      },
    );
    return () => {
      gone = true;
    };
  }, []);

  const close = () => {
    if (!sending) closeFeedbackDialog();
  };
  const layer = useModalLayer({ onEscape: sending ? null : close });

  const attach = async () => {
    try {
      const chosen = await dialog.open({
        title: t('feedback.dialog.pickImageTitle'),
        filters: [{ name: 'Images', extensions: ['png', 'jpg', 'jpeg', 'webp'] }],
      });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (!path) return;
      const data = await invoke<string>('read_feedback_screenshot', { filePath: path });
      setShotPath(path);
      setShotData(data);
      setError('');
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const send = async () => {
    const text = description.trim();
    if (text === '') {
      setError(t('feedback.dialog.errorEmpty'));
      return;
    }
    setSending(true);
    setError('');
    try {
      await invoke('submit_feedback', {
        description: text,
        screenshotBase64: shotData,
        appVersion: version ?? '',
        os: os ?? '',
        workerLogTail: logTail,
      });
      toast.ok(t('feedback.dialog.sentTitle'));
      closeFeedbackDialog();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setSending(false);
    }
  };

  return (
    <div className="modal-overlay" ref={layer} onClick={close}>
      <div
        className="modal-box feedback-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="feedback-dialog-title"
        data-testid="feedback-dialog"
        onClick={(event) => event.stopPropagation()}
      >
        <div className="modal-header">
          <h2 id="feedback-dialog-title">{t('feedback.dialog.title')}</h2>
          <button type="button" className="btn btn-ghost btn-icon btn-sm" aria-label={t('common.close')} data-layer-close disabled={sending} onClick={close}>
            x
          </button>
        </div>
        <div className="modal-body">
          <label className="auth-field">
            <span className="field-label">{t('feedback.dialog.descriptionLabel')} *</span>
            <textarea
              className="textarea"
              name="description"
              rows={4}
              maxLength={DESCRIPTION_LIMIT}
              value={description}
              placeholder={t('feedback.dialog.descriptionPlaceholder')}
              onChange={(event) => setDescription(event.target.value)}
            />
            <span className="feedback-counter">
              {description.length}/{DESCRIPTION_LIMIT}
            </span>
          </label>
          <div>
            <span className="field-label">{t('feedback.dialog.metaLabel')}</span>
            <div className="feedback-badges">
              <span className="badge">{version === null ? '…' : `v${version}`}</span>
              <span className="badge">{os === null ? '…' : os}</span>
            </div>
          </div>
          <label className="auth-field">
            <span className="field-label">{t('feedback.dialog.logTailLabel')}</span>
            <span className="muted small">{t('feedback.dialog.logTailHint')}</span>
            <textarea
              className="textarea mono"
              name="logTail"
              rows={6}
              maxLength={LOG_TAIL_LIMIT}
              value={logTail}
              onChange={(event) => setLogTail(event.target.value)}
            />
            <span className="feedback-counter">
              {logTail.length}/{LOG_TAIL_LIMIT}
            </span>
          </label>
          <div>
            <span className="field-label">{t('feedback.dialog.imageLabel')}</span>
            <div className="feedback-badges">
              <button type="button" className="btn btn-secondary btn-sm" onClick={() => void attach()}>
                {t('feedback.dialog.attachImage')}
              </button>
              {shotData && (
                <button
                  type="button"
                  className="btn btn-ghost btn-sm"
                  onClick={() => {
                    setShotData(null);
                    setShotPath(null);
                  }}
                >
                  {t('feedback.dialog.removeImage')}
                </button>
              )}
            </div>
            {shotData && shotPath && <img className="feedback-preview" alt="" src={`data:${imageType(shotPath)};base64,${shotData}`} />}
          </div>
          {error && (
            <p className="error" role="alert">
              {error}
            </p>
          )}
        </div>
        <div className="modal-footer">
          <button type="button" className="btn btn-ghost" disabled={sending} onClick={close}>
            {t('common.cancel')}
          </button>
          <button type="button" className="btn btn-primary" disabled={sending || description.trim() === ''} onClick={() => void send()}>
            {t(sending ? 'feedback.dialog.sending' : 'feedback.dialog.send')}
          </button>
        </div>
      </div>
    </div>
  );
}

// The button stays in the page while the dialog is open (under it, inert), so that closing the dialog gives the
// focus back to it.
export function FeedbackDialog() {
  const t = useT();
  const open = useFeedbackDialog((state) => state.open);
  return (
    <>
      <button
        type="button"
        className="btn btn-primary btn-icon feedback-fab"
        title={t('feedback.dialog.title')}
        aria-label={t('feedback.dialog.title')}
        aria-haspopup="dialog"
        data-testid="feedback-fab"
        data-layer-above
        onClick={() => {
          if (!useFeedbackDialog.getState().open) openFeedbackWithText(null);
        }}
      >
        <Icon name="bug_report" />
      </button>
      {/* A fresh form for every opening, so no field outlives it. */}
      {open && <FeedbackForm />}
    </>
  );
}
