// The Account screen: the signed-in profile with its display name, the password-reset mail and sign-out, or
// the way to sign in when no account is signed in.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke, useBridgeEvent } from '../../bridge';
import { useT } from '../../i18n';
import { accountLabel, avatarBackground, avatarInitials } from '../../shell/avatar';
import { WINDOW_EVENTS, sendWindowEvent } from '../../shell/events';
import { announce, openSignIn, type AccountProfile } from './signIn';
import { Icon } from '../../shell/Icon';
import './account.css';

type ResetState = 'idle' | 'sending' | 'sent' | 'error';
type SaveResult = { ok: true } | { ok: false; message: string } | null;

export default function AccountScreen() {
  const t = useT();
  const [loading, setLoading] = useState(true);
  const [signedIn, setSignedIn] = useState(false);
  const [profile, setProfile] = useState<AccountProfile | null>(null);
  const [profileError, setProfileError] = useState('');
  const [name, setName] = useState('');
  const [saving, setSaving] = useState(false);
  const [saveResult, setSaveResult] = useState<SaveResult>(null);
  const [reset, setReset] = useState<ResetState>('idle');
  const [resetError, setResetError] = useState('');
  const [signingOut, setSigningOut] = useState(false);
  const [signOutError, setSignOutError] = useState('');
  const [sessionExpired, setSessionExpired] = useState(false);
  const [secretsInFile, setSecretsInFile] = useState(false);
  const generation = useRef(0);

  // The profile call answers only while a session is stored; "Chưa đăng nhập." or any other refusal means
  // no account is signed in, and a refusal other than that is shown as the load error.
  const load = useCallback(async () => {
    const mine = ++generation.current;
    setLoading(true);
    try {
      const answer = await invoke<AccountProfile>('get_account_profile');
      if (mine !== generation.current) return;
      setSignedIn(true);
      setProfile(answer);
      setName(answer?.name ?? '');
      setProfileError('');
    } catch (failure) {
      if (mine !== generation.current) return;
      const message = errorText(failure);
      const notSignedIn = message.trim() === 'Chưa đăng nhập.';
      setSignedIn(!notSignedIn);
      setProfile(null);
      setProfileError(notSignedIn ? '' : message);
    } finally {
      if (mine === generation.current) setLoading(false);
    }
  }, []);

  const loadSessionExpired = useCallback(() => {
    invoke<unknown>('get_session_expired').then(
      (value) => setSessionExpired(value === true),
      () => undefined,
    );
  }, []);

  // Where the session is kept: without a Secret Service it goes to a private file, which the screen says.
  const loadSecretStorage = useCallback(() => {
    invoke<unknown>('get_secret_storage').then(
      (value) => setSecretsInFile(value === 'file'),
      () => undefined,
    );
  }, []);

  useEffect(() => {
    void load();
    loadSessionExpired();
    loadSecretStorage();
  }, [load, loadSessionExpired, loadSecretStorage]);

  useBridgeEvent('zolta-login-complete', () => {
    void load();
    loadSessionExpired();
    loadSecretStorage();
  });
  useBridgeEvent('zolta-logout-complete', () => loadSessionExpired());

  const reloadAfterSignIn = () => {
    void load();
    loadSessionExpired();
    loadSecretStorage();
  };

  if (loading && !signedIn && !profile) return <p className="muted">{t('common.loading')}</p>;

  if (!signedIn) {
    return (
      <div className="account-empty" data-testid="account-signed-out">
        <Icon name="person_off" className="account-empty-icon" />
        <p className="muted">{t('settings.account.notLoggedIn')}</p>
        <button type="button" className="btn btn-primary" onClick={() => openSignIn(reloadAfterSignIn)}>
          {t('settings.account.loginCta')}
        </button>
      </div>
    );
  }

  const savedName = profile?.name ?? '';
  const changed = name.trim() !== savedName;

  const save = async () => {
    setSaving(true);
    setSaveResult(null);
    try {
      const updated = await invoke<AccountProfile>('update_account_name', { name: name.trim() });
      setProfile(updated);
      setName(updated?.name ?? '');
      setSaveResult({ ok: true });
      // The sidebar's account card shows the name too.
      sendWindowEvent(WINDOW_EVENTS.accountChanged, updated);
    } catch (failure) {
      setSaveResult({ ok: false, message: errorText(failure) });
    } finally {
      setSaving(false);
    }
  };

  const sendReset = async () => {
    if (!profile) return;
    setReset('sending');
    setResetError('');
    try {
      await invoke('request_password_reset', { email: profile.email });
      setReset('sent');
    } catch (failure) {
      setReset('error');
      setResetError(errorText(failure));
    }
  };

  const signOut = async () => {
    setSigningOut(true);
    setSignOutError('');
    try {
      await invoke('logout');
      announce('zolta-logout-complete');
      setProfile(null);
      await load();
    } catch (failure) {
      setSignOutError(t('auth.error', { message: errorText(failure) }));
    } finally {
      setSigningOut(false);
    }
  };

  const shown = profile ?? { id: '', email: '', name: null };
  return (
    <div className="account-screen" data-testid="account-signed-in">
      {sessionExpired && (
        <div className="account-expired" role="alert" data-testid="session-expired">
          <Icon name="schedule" />
          <div className="grow">
            <strong>{t('settings.account.sessionExpired.title')}</strong>
            <p className="small">{t('settings.account.sessionExpired.body')}</p>
          </div>
          <button type="button" className="btn btn-primary btn-sm" onClick={() => openSignIn(reloadAfterSignIn)}>
            {t('settings.account.sessionExpired.cta')}
          </button>
        </div>
      )}
      <div className="account-header">
        <span className="account-avatar account-avatar-lg" style={{ background: avatarBackground(shown) }} aria-hidden="true">
          {avatarInitials(shown)}
        </span>
        <div className="account-header-name">{accountLabel(shown)}</div>
      </div>
      {signOutError && <p className="error">{signOutError}</p>}
      <section className="settings-group">
        <h2 className="settings-group-label">{t('settings.account.profileLabel')}</h2>
        <div className="account-row">
          <span className="field-label">{t('settings.account.emailFieldLabel')}</span>
          <span data-testid="account-email">{profile ? profile.email : '—'}</span>
        </div>
        <div className="account-row">
          <span className="field-label">{t('settings.account.nameFieldLabel')}</span>
          <div className="account-name-edit">
            <input
              className="input"
              name="displayName"
              value={name}
              placeholder={t('settings.account.namePlaceholder')}
              disabled={!profile || saving}
              onChange={(event) => {
                setName(event.target.value);
                setSaveResult(null);
              }}
            />
            {profile && changed && (
              <>
                <button type="button" className="btn btn-primary btn-sm" disabled={saving} onClick={() => void save()}>
                  {t(saving ? 'settings.account.saving' : 'settings.account.save')}
                </button>
                <button type="button" className="btn btn-ghost btn-sm" disabled={saving} onClick={() => setName(savedName)}>
                  {t('settings.account.cancelEdit')}
                </button>
              </>
            )}
          </div>
          {saveResult?.ok === true && <p className="account-ok small">{t('settings.account.nameSaved')}</p>}
          {saveResult?.ok === false && (
            <p className="error small">{t('settings.account.nameSaveError', { message: saveResult.message })}</p>
          )}
          {profileError && <p className="error small">{t('settings.account.profileLoadError', { message: profileError })}</p>}
        </div>
        <div className="account-row">
          <span className="field-label">{t('settings.account.securityLabel')}</span>
          <p className="muted small">{t('settings.account.changePasswordHint')}</p>
          {secretsInFile && (
            <p className="muted small" data-testid="secrets-in-file">
              {t('settings.account.secretsInFile')}
            </p>
          )}
          <button type="button" className="btn btn-secondary btn-sm" disabled={!profile || reset === 'sending'} onClick={() => void sendReset()}>
            {t(reset === 'sending' ? 'settings.account.changePasswordSending' : 'settings.account.changePassword')}
          </button>
          {reset === 'sent' && profile && (
            <p className="account-ok small">{t('settings.account.changePasswordSent', { email: profile.email })}</p>
          )}
          {reset === 'error' && <p className="error small">{t('settings.account.changePasswordError', { message: resetError })}</p>}
        </div>
        <div className="account-row">
          <button type="button" className="btn btn-danger btn-sm" disabled={signingOut || loading} onClick={() => void signOut()}>
            {t(signingOut ? 'settings.account.loggingOut' : 'settings.account.logout')}
          </button>
        </div>
      </section>
    </div>
  );
}
