import { useEffect, useState, type ComponentType } from 'react';
import './settings.css';
import { useT } from '../../i18n';
import { WINDOW_EVENTS, onWindowEvent, settingsTabMailbox } from '../../shell/events';
import { useShellStore } from '../../shell/store';
import { ApiScreen } from '../api/ApiScreen';
import { AppearanceTab } from './AppearanceTab';
import { GeneralTab } from './GeneralTab';
import { LicensesTab } from './LicensesTab';
import { Icon } from '../../shell/Icon';

export const SETTINGS_TABS = ['general', 'appearance', 'notifications', 'mcp', 'api', 'licenses', 'about'] as const;
export type SettingsTab = (typeof SETTINGS_TABS)[number];

const TAB_ICONS: Record<SettingsTab, string> = {
  general: 'tune',
  appearance: 'palette',
  notifications: 'notifications',
  mcp: 'terminal',
  api: 'api',
  licenses: 'gavel',
  about: 'info',
};

// The contents of tabs built elsewhere (desktop notifications, the agent connection, the API screens)
// register here.
export const SETTINGS_TAB_CONTENT: Partial<Record<SettingsTab, ComponentType>> = {};

function isSettingsTab(value: unknown): value is SettingsTab {
  return typeof value === 'string' && (SETTINGS_TABS as readonly string[]).includes(value);
}

function AboutTab() {
  const t = useT();
  const version = useShellStore((state) => state.appVersion);
  return (
    <section className="settings-group">
      <div className="card settings-about">
        <img src="/zolta.svg" alt="" width={52} height={52} />
        <div>
          <div className="settings-about-name">
            Zolta {version && <span className="mono">v{version}</span>}
          </div>
          <p className="muted">{t('about.tagline')}</p>
        </div>
      </div>
    </section>
  );
}

export default function SettingsScreen() {
  const t = useT();
  // The tab waiting in the mailbox (version button, agent link) wins over the first tab.
  const [tab, setTab] = useState<SettingsTab>(() => {
    const waiting = settingsTabMailbox.take();
    return isSettingsTab(waiting) ? waiting : 'general';
  });

  useEffect(
    () =>
      onWindowEvent(WINDOW_EVENTS.settingsTab, () => {
        const waiting = settingsTabMailbox.take();
        if (isSettingsTab(waiting)) setTab(waiting);
      }),
    [],
  );

  const Extra = SETTINGS_TAB_CONTENT[tab];
  return (
    <div className="settings-vtabs" data-tab={tab}>
      <nav className="settings-vtabs-nav" aria-label={t('nav.settings')}>
        {SETTINGS_TABS.map((key) => (
          <button
            key={key}
            type="button"
            className={tab === key ? 'settings-vtab-btn active' : 'settings-vtab-btn'}
            aria-current={tab === key ? 'true' : undefined}
            data-tab={key}
            onClick={() => setTab(key)}
          >
            <Icon name={TAB_ICONS[key]} />
            {t(`settings.tab.${key}`)}
          </button>
        ))}
      </nav>
      <div className="settings-vtabs-content">
        {tab === 'general' && <GeneralTab />}
        {tab === 'appearance' && <AppearanceTab />}
        {tab === 'api' && <ApiScreen />}
        {tab === 'licenses' && <LicensesTab />}
        {tab === 'about' && <AboutTab />}
        {Extra && <Extra />}
      </div>
    </div>
  );
}
