// Asks a user who finished onboarding to accept the usage policy again when the application's current
// version of it has not been accepted. It blocks the interface until the consent is recorded: no close
// button, a click outside and Escape do nothing, and as a blocking modal layer it leaves nothing else live, so
// that no key, shortcut or toast runs a command behind it.
import { useEffect, useState } from 'react';
import './dialogs.css';
import '../onboarding/onboarding.css';
import { errorText, invoke } from '../../bridge';
import { useT } from '../../i18n';
import { PolicyBlock } from '../onboarding/OnboardingParts';
import { useModalLayer } from './modalLayer';
import { useOnboardingStore } from '../onboarding/onboardingStore';

interface ConsentStatus {
  accepted?: unknown;
  currentVersion?: unknown;
}

// The version to ask consent for, or null when nothing is to be asked (accepted, or an answer without one).
export function pendingConsentVersion(status: ConsentStatus | null | undefined): string | null {
  if (!status || status.accepted !== false) return null;
  return typeof status.currentVersion === 'string' && status.currentVersion ? status.currentVersion : null;
}

export function PolicyGate() {
  const t = useT();
  const completed = useOnboardingStore((state) => state.completed);
  const [version, setVersion] = useState<string | null>(null);
  const [checked, setChecked] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');
  const layer = useModalLayer({ blocking: true });

  useEffect(() => {
    if (!completed) return;
    let shown = true;
    // A failed status call shows nothing: the gate never blocks on a guess.
    invoke<ConsentStatus>('get_policy_consent_status').then(
      (status) => {
        if (shown) setVersion(pendingConsentVersion(status));
      },
      () => undefined,
    );
    return () => {
      shown = false;
    };
  }, [completed]);

  if (!completed || version === null) return null;
  const confirm = async () => {
    if (!checked || saving) return;
    setSaving(true);
    setError('');
    try {
      await invoke('record_policy_consent', { version });
      setVersion(null);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="modal-overlay" ref={layer}>
      <div className="modal-box policy-gate" role="dialog" aria-modal="true" aria-labelledby="policy-gate-title" data-testid="policy-gate">
        <div className="modal-header">
          <h2 id="policy-gate-title">{t('ob.policy.reconsentTitle')}</h2>
        </div>
        <div className="modal-body">
          <p>{t('ob.policy.reconsentIntro')}</p>
          <PolicyBlock />
          <label className="ob-check">
            <input type="checkbox" data-field="policy-reconsent" checked={checked} onChange={(event) => setChecked(event.target.checked)} />
            <span>{t('ob.step6.checkboxLabel')}</span>
          </label>
          {error && <p className="error">{t('ob.step6.error', { message: error })}</p>}
        </div>
        <div className="modal-footer">
          <button type="button" className="btn btn-primary" data-action="confirm" disabled={!checked || saving} onClick={() => void confirm()}>
            {saving ? t('ob.step6.confirming') : t('ob.step6.confirm')}
          </button>
        </div>
      </div>
    </div>
  );
}
