// Step 7: the user's consent to the responsible-automation policy, recorded in the application. This step
// cannot be skipped.
import { useEffect, useState } from 'react';
import { errorText, invoke } from '../../bridge';
import { useT } from '../../i18n';
import { PolicyBlock, StepError, StepFooter, StepHeading } from './OnboardingParts';
import { useOnboardingStore } from './onboardingStore';

export function PolicyStep() {
  const t = useT();
  const checked = useOnboardingStore((state) => state.policyChecked);
  const [version, setVersion] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');

  useEffect(() => {
    let shown = true;
    invoke<{ currentVersion?: unknown }>('get_policy_consent_status').then(
      (status) => {
        if (shown && typeof status?.currentVersion === 'string' && status.currentVersion) setVersion(status.currentVersion);
      },
      (failure) => shown && setError(errorText(failure)),
    );
    return () => {
      shown = false;
    };
  }, []);

  const confirm = async () => {
    if (!checked || version === null || saving) return;
    setSaving(true);
    setError('');
    try {
      await invoke('record_policy_consent', { version });
      useOnboardingStore.getState().next();
    } catch (failure) {
      setError(errorText(failure));
      setSaving(false);
    }
  };

  return (
    <>
      <StepHeading title={t('ob.step6.title')} />
      <PolicyBlock />
      <label className="ob-check">
        <input
          type="checkbox"
          data-field="policy-consent"
          checked={checked}
          onChange={(event) => useOnboardingStore.getState().setPolicyChecked(event.target.checked)}
        />
        <span>{t('ob.step6.checkboxLabel')}</span>
      </label>
      <StepError text={error ? t('ob.step6.error', { message: error }) : ''} />
      <StepFooter
        back
        primary={{
          label: saving ? t('ob.step6.confirming') : t('ob.step6.confirm'),
          disabled: !checked || version === null || saving,
          onClick: () => void confirm(),
        }}
      />
    </>
  );
}
