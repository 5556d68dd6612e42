import { BrowserInstallBanner, BrowserInstallDialog } from '../screens/dialogs/BrowserInstall';
import { FolderGrantDialog } from '../screens/dialogs/FolderGrantDialog';
import { PolicyGate } from '../screens/dialogs/PolicyGate';
import { SensitivePageDialog } from '../screens/dialogs/SensitivePageDialog';
import { UpdateCard } from '../screens/dialogs/UpdateCard';
import { ReviewDialog } from '../screens/workflows/ReviewDialog';
import { AccountOverlays, notificationBell, useShellNotices } from '../screens/notifications/shellParts';
import { OnboardingWizard } from '../screens/onboarding/OnboardingWizard';
import { AgentRequestStream } from './AgentRequestStream';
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

// The root of the interface: sidebar, workspace, and the overlays that show themselves when needed.
export function Shell() {
  useShellLifecycle();
  const listening = useShellStore((state) => state.listening);
  const notices = useShellNotices();
  return (
    <main className="quorvex-shell" data-listening={listening}>
      <UpdateCard />
      <Sidebar bell={notificationBell} />
      <Workspace banner={<BrowserInstallBanner />} />
      <OnboardingWizard onEnd={endOnboarding} />
      <ToastStack before={notices} />
      <FolderGrantDialog />
      <SensitivePageDialog />
      <AccountOverlays />
      <ReviewDialog />
      <BrowserInstallDialog />
      <AgentRequestStream />
      <PageRequests />
      {/* Last, so that it lies above every dialog on its level: a dialog opened while the gate is up (the
          feedback dialog by its event) waits under it, inert, until the policy is accepted. */}
      <PolicyGate />
    </main>
  );
}
