import { useEffect, useId, useState } from 'react';
import { errorText, invoke, opener } from '../../bridge';
import { useT } from '../../i18n';
import { useShellStore } from '../../shell/store';
import type { RestApiInfo } from '../../shell/types';
import { useTabs } from '../roving';
import { useNarrowWindow } from '../../shell/narrowWindow';
import { Toggle } from '../settings/parts';
import { AiApiTab } from './AiApiTab';
import { callAddress, curlExample, pythonExample } from './apiExamples';
import { CopyButton } from './CopyButton';
import { Icon } from '../../shell/Icon';
import './api.css';

type ApiTab = 'keys' | 'models';
// The two inner tabs, in a vertical tab bar like the Settings screen's own: the keys first.
const API_TABS: readonly [ApiTab, string][] = [
  ['keys', 'key'],
  ['models', 'smart_toy'],
];
const API_TAB_KEYS = API_TABS.map(([key]) => key);

async function reloadInfo(): Promise<void> {
  await useShellStore.getState().loadRestApiInfo();
}

function KeysTab({ info, aiEnabled }: { info: RestApiInfo; aiEnabled: boolean }) {
  const t = useT();
  const profiles = useShellStore((state) => state.profiles);
  const [shown, setShown] = useState(false);
  const [message, setMessage] = useState('');
  const [domain, setDomain] = useState(info.publicUrl ?? '');
  const [saving, setSaving] = useState(false);
  const [profileId, setProfileId] = useState<string | null>(null);
  const [profileBusy, setProfileBusy] = useState(false);
  const address = callAddress(info);
  const headings = useId();
  const hasPublic = (info.publicUrl ?? '').trim() !== '';

  useEffect(() => {
    let shownNow = true;
    invoke<string | null>('get_api_profile_id').then(
      (id) => shownNow && setProfileId(id ?? null),
      () => undefined,
    );
    return () => {
      shownNow = false;
    };
  }, []);

  const regenerate = async () => {
    try {
      await invoke('regenerate_api_key');
      await reloadInfo();
      setShown(true);
    } catch (error) {
      setMessage(`Error: ${errorText(error)}`);
    }
  };
  const saveDomain = async (value: string) => {
    setSaving(true);
    try {
      const url = value.trim();
      await invoke('set_public_url', { url: url || null });
      await reloadInfo();
      return true;
    } catch (error) {
      setMessage(`Error: ${errorText(error)}`);
      return false;
    } finally {
      setSaving(false);
    }
  };
  const chooseProfile = async (id: string | null) => {
    setProfileBusy(true);
    try {
      await invoke('set_api_profile_id', { profileId: id });
      setProfileId(id);
    } catch (error) {
      setMessage(`Error setting profile: ${errorText(error)}`);
    } finally {
      setProfileBusy(false);
    }
  };

  return (
    <div className="api-keys">
      <section className="settings-group">
        <h2 className="settings-group-label" id={`${headings}key`}>
          {t('api.key.label')}
        </h2>
        <div className="api-field-row">
          <input className="input mono" aria-labelledby={`${headings}key`} readOnly type={shown ? 'text' : 'password'} value={info.apiKey ?? ''} />
          <button type="button" className="btn btn-secondary btn-sm" onClick={() => setShown((now) => !now)}>
            {shown ? t('api.key.hide') : t('api.key.show')}
          </button>
          <CopyButton text={info.apiKey ?? ''} of={t('api.key.label')} />
          <button type="button" className="btn btn-secondary btn-sm" onClick={regenerate}>
            {t('api.key.regenerate')}
          </button>
        </div>
        {info.host && info.host !== '127.0.0.1' && <p className="small api-warn">{t('api.key.hostWarn', { host: info.host })}</p>}
      </section>
      <section className="settings-group">
        <h2 className="settings-group-label" id={`${headings}address`}>
          {t('api.address.label')}
        </h2>
        <p className="muted small">{hasPublic ? t('api.address.hintPublic') : t('api.address.hintLocal')}</p>
        <div className="api-field-row">
          <input className="input api-address" aria-labelledby={`${headings}address`} readOnly value={address} />
          <CopyButton text={address} of={t('api.address.label')} />
        </div>
        {hasPublic && info.baseUrl && (
          <p className="small">
            {t('api.address.local')}: <span className="mono">{info.baseUrl}</span>
          </p>
        )}
      </section>
      {aiEnabled && (
        <section className="settings-group">
          <h2 className="settings-group-label" id={`${headings}profile`}>
            {t('api.profile.label')}
          </h2>
          <p className="muted small">{t('api.profile.hint')}</p>
          <select
            className="select"
            aria-labelledby={`${headings}profile`}
            disabled={profileBusy}
            value={profileId ?? ''}
            onChange={(event) => void chooseProfile(event.target.value || null)}
          >
            <option value="">{t('api.profile.default')}</option>
            {profiles.map((profile) => (
              <option key={profile.id} value={profile.id}>
                {profile.name}
              </option>
            ))}
          </select>
        </section>
      )}
      <section className="settings-group">
        <h2 className="settings-group-label" id={`${headings}domain`}>
          {t('api.domain.label')}
        </h2>
        <p className="muted small">{t('api.domain.hint', { local: info.baseUrl || 'localhost:3890' })}</p>
        <form
          className="api-field-row"
          onSubmit={(event) => {
            event.preventDefault();
            void saveDomain(domain).then((saved) => saved && setMessage(t('api.domain.saved')));
          }}
        >
          <input
            className="input"
            aria-labelledby={`${headings}domain`}
            value={domain}
            placeholder={t('api.domain.placeholder')}
            onChange={(event) => setDomain(event.target.value)}
          />
          <button type="submit" className="btn btn-primary btn-sm" disabled={saving}>
            {saving ? t('common.saving') : t('common.save')}
          </button>
          {domain !== '' && (
            <button
              type="button"
              className="btn btn-ghost btn-sm"
              disabled={saving}
              onClick={() => {
                // Removing says nothing: a message left from an earlier save no longer holds.
                setMessage('');
                setDomain('');
                void saveDomain('');
              }}
            >
              {t('api.domain.remove')}
            </button>
          )}
        </form>
        {message && <p className={message.startsWith('Error') ? 'small error' : 'small api-ok'}>{message}</p>}
      </section>
      {aiEnabled && (
        <section className="settings-group">
          <h2 className="settings-group-label">{t('api.examples')}</h2>
          <p className="small">cURL:</p>
          <pre className="api-code" role="region" aria-label="cURL" tabIndex={0}>
            {curlExample(address, info.apiKey)}
          </pre>
          <p className="small">Python (openai SDK):</p>
          <pre className="api-code" role="region" aria-label="Python (openai SDK)" tabIndex={0}>
            {pythonExample(address, info.apiKey)}
          </pre>
        </section>
      )}
    </div>
  );
}

// The local REST API and the AI API: the switch, the key, the address and the examples.
export function ApiScreen() {
  const t = useT();
  const info = useShellStore((state) => state.restApiInfo);
  const [switching, setSwitching] = useState(false);
  const [error, setError] = useState('');
  const [tab, setTab] = useState<ApiTab>('keys');
  const [aiEnabled, setAiEnabledState] = useState(false);
  // The tabs stand in a row in a narrow window, and their arrow keys with them.
  const tabs = useTabs(API_TAB_KEYS, tab, setTab, useNarrowWindow() ? 'horizontal' : 'vertical');

  useEffect(() => {
    let shown = true;
    invoke<boolean>('get_ai_api_enabled').then(
      (on) => shown && setAiEnabledState(Boolean(on)),
      () => undefined,
    );
    return () => {
      shown = false;
    };
  }, []);

  const enabled = Boolean(info?.enabled);
  const toggleApi = async () => {
    setSwitching(true);
    setError('');
    try {
      await invoke('set_api_enabled', { enabled: !enabled });
      await reloadInfo();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setSwitching(false);
    }
  };
  const setAiEnabled = async (next: boolean) => {
    setError('');
    try {
      await invoke('set_ai_api_enabled', { enabled: next });
      setAiEnabledState(next);
    } catch (failure) {
      setError(errorText(failure));
    }
  };
  const badge = !enabled
    ? { text: t('api.badge.disabled'), className: 'chip' }
    : info?.running
      ? { text: t('api.badge.running'), className: 'chip chip-ok' }
      : { text: t('api.badge.starting'), className: 'chip chip-warn' };
  const docs = info?.docsUrl || (info?.baseUrl ? `${info.baseUrl}/api/docs` : '');

  return (
    <div className="api-screen">
      <div className="api-topbar settings-group">
        <Icon name="api" className={enabled ? 'api-on' : undefined} />
        <strong>{enabled ? t('api.on') : t('api.off')}</strong>
        <span title={enabled ? t('api.toggleOff') : t('api.toggleOn')}>
          <Toggle on={enabled} disabled={switching} label={enabled ? t('api.toggleOff') : t('api.toggleOn')} onChange={() => void toggleApi()} />
        </span>
        {switching && <span className="small muted">{t('api.applying')}</span>}
        <span className={badge.className} data-testid="api-badge">
          {badge.text}
        </span>
        {enabled && info?.baseUrl && (
          <span className="api-base">
            <span className="mono api-base-url">{info.baseUrl}</span>
            <CopyButton text={info.baseUrl} of={info.baseUrl} />
            <button type="button" className="btn btn-secondary btn-sm" onClick={() => opener.openUrl(docs).catch(() => undefined)}>
              <Icon name="open_in_new" />
              {t('api.docs')}
            </button>
          </span>
        )}
      </div>
      {error && <p className="small error api-error">{error}</p>}
      {!enabled || !info ? (
        <div className="settings-group">
          <p>{t('api.explain')}</p>
          <p>{t('api.explain.port', { port: info?.port || 3890 })}</p>
        </div>
      ) : (
        <div className="api-body settings-vtabs api-vtabs" data-tab={tab}>
          <div className="settings-vtabs-nav" {...tabs.list}>
            {API_TABS.map(([key, icon]) => (
              <button key={key} type="button" {...tabs.tab(key)} className={tab === key ? 'settings-vtab-btn active' : 'settings-vtab-btn'} data-tab={key}>
                <Icon name={icon} />
                {t(`api.tab.${key}`)}
              </button>
            ))}
          </div>
          <div className="settings-vtabs-content" {...tabs.panel}>
            {tab === 'keys' ? (
              <KeysTab info={info} aiEnabled={aiEnabled} />
            ) : (
              <AiApiTab info={info} aiEnabled={aiEnabled} setAiEnabled={setAiEnabled} />
            )}
          </div>
        </div>
      )}
    </div>
  );
}
