import type { MouseEvent } from 'react';
import { BrowserInstallBanner, BrowserInstallDialog } from '../screens/dialogs/BrowserInstall';
import { FolderGrantDialog } from '../screens/dialogs/FolderGrantDialog';
import { PolicyGate } from '../screens/dialogs/PolicyGate';
import { SensitivePageDialog } from '../screens/dialogs/SensitivePageDialog';
import { UpdateCard } from '../screens/dialogs/UpdateCard';
import { focusForNow } from '../screens/dialogs/modalLayer';
import { useT } from '../i18n';
import { ReviewDialog } from '../screens/workflows/ReviewDialog';
import { RunFollowing } from '../screens/workflows/RunAnnouncer';
import { FollowedRunBanner } from '../screens/workflows/FollowedRunBanner';
import { AccountOverlays, notificationBell, useShellNotices } from '../screens/notifications/shellParts';
import { OnboardingWizard } from '../screens/onboarding/OnboardingWizard';
import './agentRequestStream';
import { PageRequests } from './page-requests/PageRequests';
import { Sidebar } from './Sidebar';
import { useShellStore, type PageKey } from './store';
import { ToastStack } from './ToastStack';
import { Workspace } from './Workspace';
import { useShellLifecycle } from './useShellLifecycle';

// When the onboarding wizard ends, its destination page opens and the profiles it may have created are loaded.
function endOnboarding(page: PageKey): void {
  const shell = useShellStore.getState();
  shell.openPage(page);
  void shell.loadProfilesAndCompanions();
}

// The first stop of the Tab key, drawn only while it has the focus: it takes the keyboard past the sidebar to the
// page shown. The link moves the focus itself rather than following its address, so the page's address (whose
// fragment carries the launch's secret at first) is never changed by it.
function SkipLink() {
  const t = useT();
  const skip = (event: MouseEvent<HTMLAnchorElement>) => {
    event.preventDefault();
    const home = document.querySelector<HTMLElement>('[data-focus-home]');
    if (home) focusForNow(home);
  };
  return (
    <a className="skip-link" href="#workspace" data-testid="skip-link" onClick={skip}>
      {t('app.skipToContent')}
    </a>
  );
}

// The root of the interface: sidebar, workspace, and the overlays that show themselves when needed.
export function Shell() {
  useShellLifecycle();
  const listening = useShellStore((state) => state.listening);
  const notices = useShellNotices();
  return (
    <main className="quorvex-shell" data-listening={listening}>
      <SkipLink />
      <UpdateCard />
      <Sidebar bell={notificationBell} />
      <Workspace
        banner={
          <>
            <BrowserInstallBanner />
            <FollowedRunBanner />
          </>
        }
      />
      <OnboardingWizard onEnd={endOnboarding} />
      <ToastStack before={notices} />
      <RunFollowing />
      <FolderGrantDialog />
      <SensitivePageDialog />
      <AccountOverlays />
      <ReviewDialog />
      <BrowserInstallDialog />
      <PageRequests />
      {/* Last, so that it lies above every dialog on its level: a dialog opened while the gate is up (the
          feedback dialog by its event) waits under it, inert, until the policy is accepted. */}
      <PolicyGate />
    </main>
  );
}
