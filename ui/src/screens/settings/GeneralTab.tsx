import { useEffect, useState } from 'react';
import { dialog, errorText, invoke, opener } from '../../bridge';
import { useT } from '../../i18n';
import { useShellStore } from '../../shell/store';
import type { ProfileSettings } from '../../shell/types';
import { openFeedbackDialog } from '../notifications/feedbackStore';
import { useOnboardingStore } from '../onboarding/onboardingStore';
import { checkForUpdateManually, useUpdateStore, type CheckOutcome } from '../dialogs/updateState';
import { DOWNLOAD_BASE_URL, PRIVACY_URL, TERMS_URL, installerFileName } from './installer';
import { Group, PathDisplay, SwitchRow } from './parts';
import { useAutoUpdate } from '../store/storeState';
import { AllowedFolderGroups } from './AllowedFolders';
import { GuardGroups } from './GuardGroups';
import { Icon } from '../../shell/Icon';

type SubTab = 'app' | 'browser' | 'security';
const SUB_TABS: { key: SubTab; icon: string }[] = [
  { key: 'app', icon: 'apps' },
  { key: 'browser', icon: 'language' },
  { key: 'security', icon: 'shield_locked' },
];

function reportError(error: unknown): void {
  useShellStore.getState().setErrorText(errorText(error));
}

// A single folder from the system picker, or null when the user closed it or it answered several.
async function pickFolder(title: string): Promise<string | null> {
  const picked = await dialog.open({ directory: true, multiple: false, title });
  return typeof picked === 'string' && picked ? picked : null;
}

function VersionGroup() {
  const t = useT();
  const version = useShellStore((state) => state.appVersion);
  const update = useUpdateStore();
  const [checking, setChecking] = useState(false);
  const [outcome, setOutcome] = useState<CheckOutcome | null>(null);

  const check = async () => {
    setChecking(true);
    setOutcome(null);
    try {
      setOutcome(await checkForUpdateManually());
    } finally {
      setChecking(false);
    }
  };
  const downloadManually = async () => {
    const agent = navigator.userAgent;
    let arch = 'aarch64';
    if (agent.includes('Mac') && !agent.includes('Windows')) {
      try {
        arch = String(await invoke<string>('get_build_arch'));
      } catch {
        arch = 'aarch64';
      }
    }
    opener.openUrl(`${DOWNLOAD_BASE_URL}/${installerFileName(agent, arch)}`).catch(reportError);
  };
  const pct = update.downloadProgress === null ? '' : ` ${update.downloadProgress}%`;

  return (
    <Group label={t('settings.version.label')}>
      <div className="settings-row">
        <code className="mono">{version || '—'}</code>
        <button type="button" className="btn btn-primary" disabled={checking} onClick={check}>
          {checking ? t('settings.version.checking') : t('settings.version.checkButton')}
        </button>
      </div>
      {update.status === 'downloading' && (
        <p className="small muted">{t('settings.version.downloadingBg', { version: update.version ?? '', pct })}</p>
      )}
      {outcome === 'up-to-date' && <p className="small" data-testid="update-outcome">{t('settings.version.upToDate')}</p>}
      {outcome === 'error' && <p className="small error">{t('settings.version.checkFailed')}</p>}
      <p className="muted small">{t('settings.version.manualHint')}</p>
      <button type="button" className="btn btn-secondary" onClick={downloadManually}>
        {t('settings.version.manualButton')}
      </button>
    </Group>
  );
}

function AppSubTab() {
  const t = useT();
  const autoStart = useShellStore((state) => state.autoStartEnabled);
  // The Flow Store reads the same store for its automatic updates and the catalog sync.
  const flowAutoUpdate = useAutoUpdate((state) => state.enabled);
  const setFlowAutoUpdate = (enabled: boolean) => useAutoUpdate.setState({ enabled });
  const enterReplayMode = useOnboardingStore((state) => state.enterReplayMode);

  const setAutoStart = async (enabled: boolean) => {
    try {
      await invoke('set_auto_start_enabled', { enabled });
      useShellStore.getState().setAutoStartEnabled(enabled);
    } catch (error) {
      reportError(error);
    }
  };

  return (
    <>
      <VersionGroup />
      <Group label={t('settings.autoStart.label')} hint={t('settings.autoStart.hint')}>
        <SwitchRow on={autoStart} onChange={setAutoStart} iconOn="power" iconOff="power_off" label={t('settings.autoStart.label')} />
      </Group>
      <Group label={t('settings.flowAutoUpdate.label')} hint={t('settings.flowAutoUpdate.hint')}>
        <SwitchRow on={flowAutoUpdate} onChange={setFlowAutoUpdate} iconOn="sync" label={t('settings.flowAutoUpdate.label')} />
      </Group>
      <Group label={t('settings.feedback.label')} hint={t('settings.feedback.hint')}>
        <button type="button" className="btn btn-secondary" onClick={() => openFeedbackDialog()}>
          {t('settings.feedback.button')}
        </button>
      </Group>
      <Group label={t('settings.onboarding.replay')} hint={t('settings.onboarding.replayHint')}>
        <button type="button" className="btn btn-secondary" onClick={enterReplayMode}>
          {t('settings.onboarding.replay')}
        </button>
      </Group>
    </>
  );
}

function BrowserSubTab() {
  const t = useT();
  const headless = useShellStore((state) => state.headless);
  const settings = useShellStore((state) => state.profileSettings);
  const profilesDir = useShellStore((state) => state.profilesBaseDir);

  const setHeadless = async (value: boolean) => {
    try {
      await invoke('set_headless_mode', { headless: value });
      useShellStore.getState().setHeadless(value);
    } catch (error) {
      reportError(error);
    }
  };
  const setOutputDir = async (outputDir: string | null) => {
    try {
      const next = await invoke<ProfileSettings>('set_output_dir', { outputDir });
      useShellStore.getState().setProfileSettings(next);
      await useShellStore.getState().loadLibraryItems();
    } catch (error) {
      reportError(error);
    }
  };
  const chooseOutputDir = async () => {
    try {
      const folder = await pickFolder('Select output folder');
      if (folder) await setOutputDir(folder);
    } catch (error) {
      reportError(error);
    }
  };
  const openOutputDir = async () => {
    const path = settings?.effectiveOutputDir;
    if (!path) {
      useShellStore.getState().setErrorText('No image folder available to open yet.');
      return;
    }
    try {
      await invoke('open_folder_path', { path });
    } catch (error) {
      useShellStore.getState().setErrorText(`Cannot open folder: ${errorText(error)}`);
    }
  };
  const chooseProfilesDir = async () => {
    try {
      const folder = await pickFolder('Select profiles folder');
      if (!folder) return;
      const next = await invoke<string>('set_profiles_base_dir', { path: folder });
      useShellStore.getState().setProfilesBaseDir(String(next ?? ''));
    } catch (error) {
      reportError(error);
    }
  };

  return (
    <>
      <Group label={t('settings.headless.label')} hint={t('settings.headless.hint')}>
        <SwitchRow
          on={headless}
          onChange={setHeadless}
          iconOn="visibility_off"
          iconOff="visibility"
          textOn={t('settings.headless.on')}
          textOff={t('settings.headless.off')}
          label={t('settings.headless.label')}
        />
        <p className="tiny muted">{t('settings.headless.perProfile')}</p>
      </Group>
      <Group label={t('settings.output.label')}>
        <PathDisplay path={settings?.effectiveOutputDir} />
        <div className="settings-actions">
          <button type="button" className="btn btn-secondary" onClick={chooseOutputDir}>
            {t('common.chooseFolder')}
          </button>
          <button type="button" className="btn btn-secondary" onClick={() => void setOutputDir(null)}>
            {t('common.reset')}
          </button>
          <button type="button" className="btn btn-secondary" onClick={openOutputDir}>
            {t('common.openFolder')}
          </button>
        </div>
      </Group>
      <Group label={t('settings.profilesDir.label')} hint={t('settings.profilesDir.hint')}>
        <PathDisplay path={profilesDir} />
        <div className="settings-actions">
          <button type="button" className="btn btn-secondary" onClick={chooseProfilesDir}>
            {t('common.chooseFolder')}
          </button>
        </div>
      </Group>
      <AllowedFolderGroups />
    </>
  );
}

// A switch whose value lives in the application: read when shown (falling back on failure), changed only
// when the write answers, failures swallowed.
function useRemoteFlag(readCommand: string, writeCommand: string, fallback: boolean) {
  const [value, setValue] = useState(fallback);
  useEffect(() => {
    let shown = true;
    invoke<boolean>(readCommand).then(
      (answer) => shown && setValue(Boolean(answer)),
      () => shown && setValue(fallback),
    );
    return () => {
      shown = false;
    };
  }, [readCommand, fallback]);
  const write = (enabled: boolean) => {
    invoke(writeCommand, { enabled }).then(
      () => setValue(enabled),
      () => undefined,
    );
  };
  return [value, write] as const;
}

function SecuritySubTab() {
  const t = useT();
  const [crashReports, setCrashReports] = useRemoteFlag('get_sentry_enabled', 'set_sentry_enabled', false);
  const [telemetry, setTelemetry] = useRemoteFlag('get_telemetry_enabled', 'set_telemetry_enabled', true);
  const open = (url: string) => opener.openUrl(url).catch(reportError);
  return (
    <>
      <Group label={t('settings.crashReport.label')} hint={t('settings.crashReport.hint')}>
        <SwitchRow on={crashReports} onChange={setCrashReports} iconOn="bug_report" label={t('settings.crashReport.label')} />
      </Group>
      <Group label={t('settings.usageTelemetry.label')} hint={t('settings.usageTelemetry.hint')}>
        <SwitchRow on={telemetry} onChange={setTelemetry} iconOn="insights" label={t('settings.usageTelemetry.label')} />
      </Group>
      <GuardGroups />
      <Group label={t('policy.settingsLabel')} hint={t('policy.settingsHint')}>
        <p className="small">
          <button type="button" className="link-btn" onClick={() => open(TERMS_URL)}>
            {t('policy.terms')}
          </button>{' '}
          {t('policy.and')}{' '}
          <button type="button" className="link-btn" onClick={() => open(PRIVACY_URL)}>
            {t('policy.privacy')}
          </button>
        </p>
      </Group>
    </>
  );
}

export function GeneralTab() {
  const t = useT();
  const [sub, setSub] = useState<SubTab>('app');
  return (
    <div className="settings-general">
      <div className="settings-subtabs settings-group">
        {SUB_TABS.map((tab) => (
          <button key={tab.key} type="button" className={sub === tab.key ? 'active' : ''} aria-pressed={sub === tab.key} onClick={() => setSub(tab.key)}>
            <Icon name={tab.icon} />
            {t(`settings.general.sub.${tab.key}`)}
          </button>
        ))}
      </div>
      {sub === 'app' && <AppSubTab />}
      {sub === 'browser' && <BrowserSubTab />}
      {sub === 'security' && <SecuritySubTab />}
    </div>
  );
}
