// The browser-install banner at the top of the workspace and the dialog a run opens when the built-in
// browser engine is missing. Both drive the one install of browserInstall.ts.
import { useEffect, useState } from 'react';
import './dialogs.css';
import { useBridgeEvent } from '../../bridge';
import { useModalLayer } from './modalLayer';
import { t as translate, useT } from '../../i18n';
import { useShellStore } from '../../shell/store';
import { toast } from '../../shell/toasts';
import { LEASE_EVENT } from '../../shell/pageLeases';
import { useQuestionLease } from './questionLease';
import {
  bannerShown,
  followInstallWords,
  installBrowserEngine,
  isEngineMissingEvent,
  markBrowserMissing,
  progressAmountText,
  progressPercent,
  progressText,
  startBrowserChecks,
  useBrowserInstallStore,
  type BrowserInstallProgress,
} from './browserInstall';
import { Icon } from '../../shell/Icon';

function Track({ progress }: { progress: BrowserInstallProgress | null }) {
  const percent = progressPercent(progress);
  return (
    <div className="browser-track" data-indeterminate={percent === null} role="progressbar" aria-valuenow={percent ?? undefined}>
      <div className="browser-track-fill" style={percent === null ? undefined : { width: `${percent}%` }} />
    </div>
  );
}

// A retry after a failure starts from a clean slate: the failure text goes as the install begins.
async function installFromBanner(): Promise<void> {
  const outcome = await installBrowserEngine();
  if (outcome?.ok) toast.ok(translate('browserInstall.done'));
}

export function BrowserInstallBanner() {
  const t = useT();
  const state = useBrowserInstallStore();
  const profiles = useShellStore((shell) => shell.profiles);
  useEffect(() => startBrowserChecks(), []);
  // An install in another page shows here as under way, and its end as its outcome.
  useBridgeEvent(LEASE_EVENT, (record) => followInstallWords(record.payload));

  if (!bannerShown(state, profiles)) return null;
  if (state.installing) {
    const amount = progressAmountText(t, state.progress);
    return (
      <div className="browser-banner" data-tone="info" data-testid="browser-banner" data-state="installing" role="status">
        <Icon name="download" />
        <span className="browser-banner-label">{progressText(t, state.progress)}</span>
        <Track progress={state.progress} />
        {amount && <span className="browser-banner-amount">{amount}</span>}
      </div>
    );
  }
  const failed = state.error !== '';
  return (
    <div className="browser-banner" data-tone={failed ? 'danger' : 'warn'} data-testid="browser-banner" data-state={failed ? 'failed' : 'missing'}>
      <Icon name={failed ? 'error' : 'travel_explore'} />
      <span className="browser-banner-text">{failed ? t('browserInstall.failed') : t('browserInstall.missing')}</span>
      <button type="button" className="btn btn-primary btn-sm" data-action="install" onClick={() => void installFromBanner()}>
        {failed ? t('browserInstall.retry') : t('browserInstall.install')}
      </button>
    </div>
  );
}

// Opens when a run stops because the engine is not installed, and offers the install there and then. Every page
// shows it; the answer given in one (installing, or later) closes it in the others.
export function BrowserInstallDialog() {
  const t = useT();
  const state = useBrowserInstallStore();
  const [open, setOpen] = useState(false);
  const question = useQuestionLease(() => setOpen(false));

  useBridgeEvent('runner-event', (record) => {
    if (!isEngineMissingEvent(record.payload)) return;
    question.opened(record.payload);
    markBrowserMissing();
    setOpen(true);
  });

  const later = () => {
    setOpen(false);
    void question.answer(async () => 'later').catch(() => false);
  };
  const layer = useModalLayer({ onEscape: state.installing ? null : later });

  if (!open) return null;
  const { installing } = state;
  const done = state.status === 'ready' && !installing;
  const failed = state.error !== '' && !installing;
  const close = () => {
    if (installing) return;
    if (done) setOpen(false);
    else later();
  };
  const install = async () => {
    const mine = await question.answer(async () => 'install').catch(() => true);
    if (!mine) {
      setOpen(false);
      return;
    }
    void installBrowserEngine();
  };
  const title = done ? t('browserInstall.dialogDoneTitle') : t('browserInstall.dialogTitle');

  return (
    <div className="modal-overlay" ref={layer} onClick={close}>
      <div
        className="modal-box"
        role="dialog"
        aria-modal="true"
        aria-labelledby="browser-install-title"
        data-testid="browser-install"
        onClick={(event) => event.stopPropagation()}
      >
        <div className="modal-header">
          <h2 id="browser-install-title">{title}</h2>
          {!installing && (
            <button type="button" className="btn btn-ghost btn-icon btn-sm" aria-label={t('common.close')} data-layer-close onClick={close}>
              x
            </button>
          )}
        </div>
        <div className="modal-body">
          {done ? (
            <p data-state="done">{t('browserInstall.dialogDoneBody')}</p>
          ) : (
            <p>{t('browserInstall.dialogBody')}</p>
          )}
          {installing && (
            <div className="browser-progress" data-testid="browser-install-progress">
              <div className="browser-progress-line">
                <span>{progressText(t, state.progress)}</span>
                <span className="muted">{progressAmountText(t, state.progress)}</span>
              </div>
              <Track progress={state.progress} />
              <p className="small muted">{t('browserInstall.dialogKeepUsing')}</p>
            </div>
          )}
          {failed && <p className="error">{t('browserInstall.failed')}</p>}
        </div>
        <div className="modal-footer">
          {done ? (
            <button type="button" className="btn btn-primary" onClick={close}>
              {t('common.close')}
            </button>
          ) : installing ? (
            <button type="button" className="btn btn-secondary" onClick={() => setOpen(false)}>
              {t('browserInstall.hide')}
            </button>
          ) : (
            <>
              <button type="button" className="btn btn-secondary" onClick={close}>
                {t('browserInstall.later')}
              </button>
              <button type="button" className="btn btn-primary" data-action="install" onClick={() => void install()}>
                {failed ? t('browserInstall.retry') : t('browserInstall.install')}
              </button>
            </>
          )}
        </div>
      </div>
    </div>
  );
}
