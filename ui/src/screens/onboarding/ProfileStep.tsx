// Step 3: the first browser profile, created here or, when profiles exist already, skipped to the default one.
import { useEffect, useState } from 'react';
import { errorText, invoke } from '../../bridge';
import { useT } from '../../i18n';
import { WINDOW_EVENTS, sendWindowEvent } from '../../shell/events';
import type { ProfileEntry } from '../../shell/types';
import { StepError, StepFooter, StepHeading } from './OnboardingParts';
import { DEFAULT_CDP_URL } from './onboardingRules';
import { useOnboardingStore } from './onboardingStore';
import { Icon } from '../../shell/Icon';

interface ExistingProfiles {
  any: boolean;
  // The active profile, else the first one.
  defaultId: string | null;
}

async function loadExistingProfiles(): Promise<ExistingProfiles> {
  let profiles: ProfileEntry[] = [];
  try {
    const answer = await invoke<ProfileEntry[]>('list_profiles');
    profiles = Array.isArray(answer) ? answer : [];
  } catch {
    return { any: false, defaultId: null };
  }
  let active: string | null = null;
  try {
    const answer = await invoke<string | null>('get_active_profile_id');
    active = typeof answer === 'string' && answer ? answer : null;
  } catch {
    active = null;
  }
  return { any: profiles.length > 0, defaultId: active ?? profiles[0]?.id ?? null };
}

export function ProfileStep() {
  const t = useT();
  const engine = useOnboardingStore((state) => state.selectedEngine);
  const [existing, setExisting] = useState<ExistingProfiles>({ any: false, defaultId: null });
  const [name, setName] = useState('');
  const [cdpUrl, setCdpUrl] = useState(DEFAULT_CDP_URL);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  useEffect(() => {
    let shown = true;
    void loadExistingProfiles().then((found) => shown && setExisting(found));
    return () => {
      shown = false;
    };
  }, []);

  const trimmed = name.trim();
  const create = async () => {
    if (!trimmed || busy) return;
    setBusy(true);
    setError('');
    const url = cdpUrl.trim();
    try {
      const created = await invoke<ProfileEntry>('create_profile', {
        name: trimmed,
        proxy: null,
        proxyId: null,
        browserType: engine,
        remoteProfileId: null,
        remoteApiUrl: engine === 'chrome-cdp' ? url || null : null,
        locale: 'en-US',
      });
      // The screens under the wizard (and under its replay from Settings) hold the profile list too.
      sendWindowEvent(WINDOW_EVENTS.profilesChanged);
      const store = useOnboardingStore.getState();
      store.setProfileId(created?.id ?? null);
      store.setProfileName(created?.name ?? trimmed);
      store.next();
    } catch (failure) {
      setError(t('ob.step3.error', { message: errorText(failure) }));
      setBusy(false);
    }
  };

  return (
    <>
      <StepHeading title={t('ob.step3.title')} subtitle={t('ob.step3.subtitle')} />
      <div className="ob-info">
        <Icon name="info" />
        <span>{t('ob.step3.whatIsProfile')}</span>
      </div>
      <label className="ob-field">
        <span className="field-label">{t('ob.step3.nameLabel')}</span>
        <input
          className="input"
          data-field="profile-name"
          autoFocus
          value={name}
          placeholder={t('ob.step3.namePlaceholder')}
          onChange={(event) => setName(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter') void create();
          }}
        />
      </label>
      {engine === 'chrome-cdp' && (
        <label className="ob-field">
          <span className="field-label">{t('ob.step3.cdpUrlLabel')}</span>
          <input className="input" data-field="cdp-url" value={cdpUrl} onChange={(event) => setCdpUrl(event.target.value)} />
        </label>
      )}
      <StepError text={error} />
      <StepFooter
        back
        skip={existing.any ? { before: () => existing.defaultId && useOnboardingStore.getState().setProfileId(existing.defaultId) } : false}
        primary={{ label: busy ? t('ob.step3.creating') : t('ob.step3.create'), disabled: !trimmed || busy, onClick: () => void create() }}
      />
    </>
  );
}
