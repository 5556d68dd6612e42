import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { Subscriptions, invoke } from '../bridge';
import { useT } from '../i18n';
import { accountLabel, avatarBackground, avatarInitials, type AvatarProfile } from './avatar';
import { WINDOW_EVENTS, onWindowEvent, requestSettingsTab } from './events';
import { BOTTOM_NAV_ITEMS, MAIN_NAV_ITEMS, badgeText, navCount, type NavItem } from './navigation';
import { queueCounts, useShellStore } from './store';
import { Icon } from './Icon';

function NavButton({ item, count }: { item: NavItem; count: number }) {
  const t = useT();
  const active = useShellStore((state) => state.activePage === item.key);
  const navigate = useShellStore((state) => state.navigate);
  const label = t(item.labelKey);
  const badge = badgeText(count);
  return (
    <button
      type="button"
      className={active ? 'nav-btn active' : 'nav-btn'}
      title={label}
      data-page={item.key}
      aria-current={active ? 'page' : undefined}
      onClick={() => navigate(item.key)}
    >
      <span className="nav-icon">
        <Icon name={item.icon} />
        {badge && <span className="nav-badge">{badge}</span>}
      </span>
      <span className="nav-label">{label}</span>
    </button>
  );
}

function useNavCounts() {
  const snapshot = useShellStore((state) => state.queueSnapshot);
  const storeUpdates = useShellStore((state) => state.storeUpdateCount);
  const counts = queueCounts(snapshot);
  return (item: NavItem) => navCount(item.key, counts, storeUpdates);
}

// The signed-in account, asked for when the card is first shown and after every sign-in and sign-out, and taken
// as the Account screen saved it, so that a new name shows at once.
function useAccountProfile(): AvatarProfile | null {
  const [profile, setProfile] = useState<AvatarProfile | null>(null);
  const load = useCallback(() => {
    invoke<AvatarProfile | null>('get_account_profile').then(
      (answer) => setProfile(answer && typeof answer === 'object' ? answer : null),
      () => setProfile(null),
    );
  }, []);
  useEffect(() => {
    load();
    const subscriptions = new Subscriptions();
    subscriptions.listen('zolta-login-complete', load);
    subscriptions.listen('zolta-logout-complete', load);
    const stopChanged = onWindowEvent(WINDOW_EVENTS.accountChanged, (saved) => {
      if (saved && typeof saved === 'object') setProfile(saved as AvatarProfile);
      else load();
    });
    return () => {
      stopChanged();
      subscriptions.dispose();
    };
  }, [load]);
  return profile;
}

function AccountCard() {
  const t = useT();
  const profile = useAccountProfile();
  const active = useShellStore((state) => state.activePage === 'account');
  const openPage = useShellStore((state) => state.openPage);
  const label = profile ? accountLabel(profile) : t('nav.account');
  return (
    <button
      type="button"
      className={active ? 'account-card active' : 'account-card'}
      title={label}
      data-page="account"
      data-signed-in={profile ? 'true' : 'false'}
      onClick={() => openPage('account')}
    >
      {profile ? (
        <span className="account-avatar" style={{ background: avatarBackground(profile) }} aria-hidden="true">
          {avatarInitials(profile)}
        </span>
      ) : (
        <Icon name="account_circle" className="account-avatar-icon" />
      )}
      <span className="nav-label account-name">{label}</span>
    </button>
  );
}

export function Sidebar({ bell }: { bell?: ReactNode }) {
  const t = useT();
  const countOf = useNavCounts();
  const workerStatus = useShellStore((state) => state.workerStatus);
  const version = useShellStore((state) => state.appVersion);
  const openPage = useShellStore((state) => state.openPage);
  const checkWorkerStatus = useShellStore((state) => state.checkWorkerStatus);

  const onBrand = async () => {
    const status = await checkWorkerStatus();
    if (!status || !status.ok) openPage('settings');
  };
  const onVersion = () => {
    requestSettingsTab('about');
    openPage('settings');
  };

  return (
    <aside className="sidebar">
      <div className="brand">
        <button
          type="button"
          className="brand-btn"
          title={workerStatus ? workerStatus.message : t('app.workerStatusUnknown')}
          onClick={onBrand}
        >
          <img src="/zolta.svg" alt="" width={36} height={36} />
        </button>
        <span className="brand-name">Zolta</span>
      </div>
      <nav className="side-nav" aria-label={t('sidebar.pages')}>
        {MAIN_NAV_ITEMS.map((item) => (
          <NavButton key={item.key} item={item} count={countOf(item)} />
        ))}
      </nav>
      <AccountCard />
      <nav className="side-nav-bottom" aria-label={t('sidebar.more')}>
        {bell}
        {BOTTOM_NAV_ITEMS.map((item) => (
          <NavButton key={item.key} item={item} count={countOf(item)} />
        ))}
      </nav>
      {/* The version's place is kept while it loads: its arrival would otherwise lift the account card and the
          bottom items under a pointer already pressed on one, and the click would land on another. */}
      {version ? (
        <button type="button" className="version-btn" title={t('sidebar.versionHint')} onClick={onVersion}>
          v{version}
        </button>
      ) : (
        <span className="version-btn version-placeholder" aria-hidden="true">
          v
        </span>
      )}
    </aside>
  );
}
