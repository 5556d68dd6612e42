// Step 6: going on without an account, or creating one (or signing in) through the sign-in dialog.
import { errorText, opener } from '../../bridge';
import { useT } from '../../i18n';
import { useShellStore } from '../../shell/store';
import { openSignIn } from '../account/signIn';
import { PRIVACY_URL, TERMS_URL } from '../settings/installer';
import { StepFooter, StepHeading } from './OnboardingParts';
import { useOnboardingStore } from './onboardingStore';

const ROWS: { key: string; guest: boolean }[] = [
  { key: 'ob.account.rowBuiltin', guest: true },
  { key: 'ob.account.rowStore', guest: false },
  { key: 'ob.account.rowAutoUpdate', guest: false },
];

// Without an account, or once signed in, the wizard goes on and ends on the Workflows page.
function continueOn(): void {
  const store = useOnboardingStore.getState();
  store.setPostOnboardingDest('runner');
  store.next();
}

export function AccountStep() {
  const t = useT();
  const open = (url: string) => opener.openUrl(url).catch((failure) => useShellStore.getState().setErrorText(errorText(failure)));
  return (
    <>
      <StepHeading title={t('ob.account.title')} />
      <table className="data-table ob-compare">
        <thead>
          <tr>
            <th>
              <span className="visually-hidden">{t('ob.account.colFeature')}</span>
            </th>
            <th>{t('ob.account.colGuest')}</th>
            <th>{t('ob.account.colAccount')}</th>
          </tr>
        </thead>
        <tbody>
          {ROWS.map((row) => (
            <tr key={row.key}>
              <td>{t(row.key)}</td>
              <td>{row.guest ? '✓' : '—'}</td>
              <td>✓</td>
            </tr>
          ))}
        </tbody>
      </table>
      <div className="ob-account-actions">
        <button type="button" className="btn btn-secondary" data-action="continue-guest" onClick={continueOn}>
          {t('ob.account.continueGuest')}
        </button>
        <button type="button" className="btn btn-primary" data-action="create-account" onClick={() => openSignIn(continueOn, 'register')}>
          {t('ob.account.createButton')}
        </button>
      </div>
      <p className="small muted">
        <button type="button" className="link-btn" onClick={() => open(TERMS_URL)}>
          {t('policy.terms')}
        </button>{' '}
        {t('policy.and')}{' '}
        <button type="button" className="link-btn" onClick={() => open(PRIVACY_URL)}>
          {t('policy.privacy')}
        </button>
      </p>
      <p className="small">
        {t('ob.account.haveAccount')}{' '}
        <button type="button" className="link-btn" data-action="sign-in" onClick={() => openSignIn(continueOn, 'login')}>
          {t('ob.account.signIn')}
        </button>
      </p>
      <StepFooter back />
    </>
  );
}
