// The sign-in dialog (sign in, register, forgotten password, Google through the system browser) and the
// notice shown while a sign-in that came back from the browser completes. Both live for the whole interface.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { errorText, invoke, opener, useBridgeEvent } from '../../bridge';
import { t as translate, useT } from '../../i18n';
import { toast } from '../../shell/toasts';
import { useModalLayer } from '../dialogs/modalLayer';
import { PRIVACY_URL, TERMS_URL } from '../settings/installer';
import {
  LoginProgress,
  SIGNED_IN_CHECK_MS,
  announce,
  closeSignIn,
  finishSignIn,
  loadSignedInProfile,
  signInCall,
  signInFieldsProblem,
  useSignInDialog,
  type SignInMode,
} from './signIn';
import { Icon } from '../../shell/Icon';
import './account.css';

const EMPTY_FIELDS = { email: '', password: '', name: '', confirmPassword: '' };

function GoogleMark() {
  return (
    <svg width="18" height="18" viewBox="0 0 48 48" aria-hidden="true">
      <path fill="#EA4335" d="M24 9.5c3.5 0 6.6 1.2 9 3.6l6.7-6.7C35.6 2.4 30.2 0 24 0 14.6 0 6.6 5.4 2.7 13.3l7.8 6C12.4 13.6 17.7 9.5 24 9.5z" />
      <path fill="#4285F4" d="M46.1 24.5c0-1.6-.1-3.1-.4-4.5H24v9h12.4c-.5 2.9-2.2 5.3-4.6 6.9l7.4 5.7c4.3-4 6.9-9.9 6.9-17.1z" />
      <path fill="#FBBC05" d="M10.5 28.7c-.5-1.4-.8-3-.8-4.7s.3-3.2.8-4.7l-7.8-6C1 16.6 0 20.2 0 24s1 7.4 2.7 10.7l7.8-6z" />
      <path fill="#34A853" d="M24 48c6.5 0 11.9-2.1 15.9-5.8l-7.4-5.7c-2.1 1.4-4.8 2.3-8.5 2.3-6.3 0-11.6-4.1-13.5-9.8l-7.8 6C6.6 42.6 14.6 48 24 48z" />
    </svg>
  );
}

export function SignInDialog() {
  const t = useT();
  const open = useSignInDialog((state) => state.open);
  const requestedMode = useSignInDialog((state) => state.mode);
  const [mode, setMode] = useState<SignInMode>('login');
  const [fields, setFields] = useState(EMPTY_FIELDS);
  const [error, setError] = useState('');
  const [submitting, setSubmitting] = useState(false);
  const [googleWaiting, setGoogleWaiting] = useState(false);
  const [googleUrl, setGoogleUrl] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [resetSent, setResetSent] = useState(false);
  const checking = useRef(false);
  const layer = useModalLayer({ onEscape: closeSignIn });

  // Signed in: the dialog closes and runs what waited for the sign-in.
  const check = async () => {
    if (checking.current) return;
    checking.current = true;
    try {
      const profile = await loadSignedInProfile();
      if (profile && useSignInDialog.getState().open) finishSignIn();
    } finally {
      checking.current = false;
    }
  };

  useEffect(() => {
    if (!open) return;
    setMode(requestedMode);
    void check();
    const timer = setInterval(() => void check(), SIGNED_IN_CHECK_MS);
    return () => {
      clearInterval(timer);
      // What was typed and said goes when the dialog closes, so the next opening starts clean; the e-mail
      // stays, as it does when the mode changes.
      setFields((current) => ({ ...EMPTY_FIELDS, email: current.email }));
      setError('');
      setResetSent(false);
      setGoogleWaiting(false);
      setGoogleUrl(null);
      setCopied(false);
    };
    // Each opening starts in the mode asked for; the check loop runs only while the dialog is open.
  }, [open, requestedMode]);

  useBridgeEvent('zolta-login-complete', () => {
    setGoogleWaiting(false);
    if (useSignInDialog.getState().open) void check();
  });
  useBridgeEvent<string>('zolta-login-error', (record) => {
    setGoogleWaiting(false);
    if (useSignInDialog.getState().open) setError(t('auth.error', { message: errorText(record.payload) }));
  });
  // Signing out anywhere clears what was typed, also while the dialog is closed.
  useBridgeEvent('zolta-logout-complete', () => {
    setFields(EMPTY_FIELDS);
    setError('');
    setMode('login');
    setResetSent(false);
  });

  if (!open) return null;

  const set = (name: keyof typeof EMPTY_FIELDS) => (value: string) => setFields((current) => ({ ...current, [name]: value }));
  const switchMode = (next: SignInMode) => {
    setMode(next);
    setFields((current) => ({ ...EMPTY_FIELDS, email: current.email }));
    setError('');
    setResetSent(false);
  };

  const submit = async () => {
    if (submitting) return;
    const problem = signInFieldsProblem(mode, fields);
    if (problem) {
      setError(t(problem));
      return;
    }
    setSubmitting(true);
    setError('');
    const call = signInCall(mode, fields);
    try {
      await invoke(call.cmd, call.args);
      if (mode === 'forgot') setResetSent(true);
      else {
        announce('zolta-login-complete');
        await check();
      }
    } catch (failure) {
      const key = mode === 'forgot' ? 'auth.forgotError' : mode === 'register' ? 'auth.registerError' : 'auth.error';
      setError(t(key, { message: errorText(failure) }));
    } finally {
      setSubmitting(false);
    }
  };

  const startGoogle = async () => {
    setError('');
    setGoogleWaiting(true);
    setCopied(false);
    try {
      const url = await invoke<unknown>('login_google_start');
      if (typeof url === 'string') setGoogleUrl(url);
    } catch (failure) {
      setGoogleWaiting(false);
      setGoogleUrl(null);
      setError(t('auth.googleOpenFailed', { message: errorText(failure) }));
    }
  };

  const copyLink = () => {
    if (!googleUrl) return;
    navigator.clipboard?.writeText(googleUrl).then(
      () => setCopied(true),
      () => undefined,
    );
  };

  const onEnter = (event: KeyboardEvent) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      void submit();
    }
  };

  const title = mode === 'register' ? t('auth.registerTitle') : mode === 'forgot' ? t('auth.forgotTitle') : t('auth.title');
  const subtitle =
    mode === 'register' ? t('auth.registerSubtitle') : mode === 'forgot' ? t('auth.forgotSubtitle') : t('auth.subtitle');
  const submitLabel =
    mode === 'register'
      ? t(submitting ? 'auth.registerSubmitting' : 'auth.registerSubmit')
      : mode === 'forgot'
        ? t(submitting ? 'auth.forgotSubmitting' : 'auth.forgotSubmit')
        : t(submitting ? 'auth.submitting' : 'auth.submit');

  const field = (name: keyof typeof EMPTY_FIELDS, label: string, placeholder: string, type = 'text', autoFocus = false) => (
    <label className="auth-field">
      <span className="field-label">{label}</span>
      <input
        className="input"
        type={type}
        name={name}
        value={fields[name]}
        placeholder={placeholder}
        data-autofocus={autoFocus || undefined}
        onChange={(event) => set(name)(event.target.value)}
        onKeyDown={onEnter}
      />
    </label>
  );

  return (
    <div className="modal-overlay auth-overlay" ref={layer} onClick={closeSignIn}>
      <div
        className="modal-box auth-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="sign-in-title"
        data-testid="sign-in-dialog"
        data-mode={mode}
        onClick={(event) => event.stopPropagation()}
      >
        <div className="modal-header">
          <div className="auth-brand">
            <img src="/zolta.svg" alt="" width={24} height={24} />
            <span>Zolta</span>
          </div>
          <button type="button" className="btn btn-ghost btn-icon btn-sm" aria-label={t('auth.close')} title={t('auth.close')} data-layer-close onClick={closeSignIn}>
            <Icon name="close" />
          </button>
        </div>
        <div className="modal-body">
          <h2 className="auth-title" id="sign-in-title">
            {title}
          </h2>
          <p className="muted small">{subtitle}</p>
          {mode === 'forgot' && resetSent ? (
            <p className="auth-success" data-testid="reset-sent">
              {t('auth.forgotSuccess')}
            </p>
          ) : (
            <>
              {mode === 'register' && field('name', t('auth.nameLabel'), t('auth.namePlaceholder'))}
              {field('email', t('auth.emailLabel'), t('auth.emailPlaceholder'), 'email', true)}
              {mode !== 'forgot' && field('password', t('auth.passwordLabel'), t('auth.passwordPlaceholder'), 'password')}
              {mode === 'login' && (
                <button type="button" className="link-btn auth-forgot" onClick={() => switchMode('forgot')} disabled={submitting}>
                  {t('auth.forgotPasswordLink')}
                </button>
              )}
              {mode === 'register' &&
                field('confirmPassword', t('auth.confirmPasswordLabel'), t('auth.confirmPasswordPlaceholder'), 'password')}
              {error && (
                <p className="error" role="alert" data-testid="auth-error">
                  {error}
                </p>
              )}
              <button type="button" className="btn btn-primary auth-submit" disabled={submitting} onClick={() => void submit()}>
                {submitLabel}
              </button>
            </>
          )}
          {mode !== 'forgot' && (
            <>
              <div className="auth-divider">
                <span>{t('auth.divider')}</span>
              </div>
              <button type="button" className="btn btn-secondary auth-google" onClick={() => void startGoogle()}>
                <GoogleMark />
                {googleWaiting ? t('auth.googleRetry') : t(mode === 'register' ? 'auth.googleRegisterButton' : 'auth.googleButton')}
              </button>
              {googleWaiting && (
                <div className="muted small auth-google-wait">
                  <p>{t('auth.googleWaiting')}</p>
                  {googleUrl && (
                    <p>
                      {t('auth.googleNoBrowser')}{' '}
                      <button type="button" className="link-btn" onClick={copyLink}>
                        {copied ? t('auth.googleLinkCopied') : t('auth.googleCopyLink')}
                      </button>
                    </p>
                  )}
                </div>
              )}
            </>
          )}
          {mode === 'register' && (
            <p className="muted small auth-policy">
              {t('policy.noticePrefix')}{' '}
              <button type="button" className="link-btn" onClick={() => opener.openUrl(TERMS_URL).catch(() => undefined)}>
                {t('policy.terms')}
              </button>{' '}
              {t('policy.and')}{' '}
              <button type="button" className="link-btn" onClick={() => opener.openUrl(PRIVACY_URL).catch(() => undefined)}>
                {t('policy.privacy')}
              </button>
              .
            </p>
          )}
          <div className="auth-switch">
            {mode === 'login' && (
              <button type="button" className="link-btn" disabled={submitting} onClick={() => switchMode('register')}>
                {t('auth.switchToRegister')}
              </button>
            )}
            {mode === 'register' && (
              <button type="button" className="link-btn" disabled={submitting} onClick={() => switchMode('login')}>
                {t('auth.switchToLogin')}
              </button>
            )}
            {mode === 'forgot' && (
              <button type="button" className="link-btn" disabled={submitting} onClick={() => switchMode('login')}>
                {t('auth.backToLogin')}
              </button>
            )}
          </div>
        </div>
      </div>
    </div>
  );
}

// The card shown while a sign-in from the browser completes; its end is told by a toast. It holds the
// interface as a modal layer for those few seconds; Escape puts it away, and the toast still tells the end.
export function LoginProgressNotice() {
  const t = useT();
  const [shown, setShown] = useState(false);
  const layer = useModalLayer({ onEscape: () => setShown(false) });
  const progress = useRef<LoginProgress | null>(null);
  progress.current ??= new LoginProgress({
    setTimer: (run, ms) => setTimeout(run, ms),
    clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
    show: setShown,
    toastOk: (title, detail) => toast.ok(title, detail),
    toastError: (title, detail) => toast.error(title, detail),
    t: (key) => translate(key),
  });
  useEffect(() => () => progress.current?.stop(), []);
  useBridgeEvent('zolta-login-processing', () => progress.current?.processing());
  useBridgeEvent('zolta-login-complete', () => progress.current?.complete());
  useBridgeEvent('zolta-login-error', (record) => progress.current?.failed(errorText(record.payload)));
  if (!shown) return null;
  return (
    <div className="modal-overlay login-progress-overlay" ref={layer}>
      <div
        className="login-progress card"
        role="dialog"
        aria-modal="true"
        aria-busy="true"
        aria-labelledby="login-progress-title"
        aria-describedby="login-progress-body"
        data-testid="login-progress"
      >
        <Icon name="progress_activity" className="spin" />
        <div>
          <div className="toast-title" id="login-progress-title">
            {t('auth.loginProcessingTitle')}
          </div>
          <div className="muted small" id="login-progress-body">
            {t('auth.loginProcessingBody')}
          </div>
        </div>
      </div>
    </div>
  );
}
