import { FolderGrantDialog } from '../screens/dialogs/FolderGrantDialog';
import { SensitivePageDialog } from '../screens/dialogs/SensitivePageDialog';
import { UpdateCard } from '../screens/dialogs/UpdateCard';
import { ReviewDialog } from '../screens/workflows/ReviewDialog';
import { AccountOverlays, notificationBell, useShellNotices } from '../screens/notifications/shellParts';
import { AgentRequestStream } from './AgentRequestStream';
import { Sidebar } from './Sidebar';
import { useShellStore } from './store';
import { ToastStack } from './ToastStack';
import { Workspace } from './Workspace';
import { useShellLifecycle } from './useShellLifecycle';

// The root of the interface: sidebar, workspace, and the overlays that show themselves when needed.
export function Shell() {
  useShellLifecycle();
  const listening = useShellStore((state) => state.listening);
  const notices = useShellNotices();
  return (
    <main className="quorvex-shell" data-listening={listening}>
      <UpdateCard />
      <Sidebar bell={notificationBell} />
      <Workspace />
      <ToastStack before={notices} />
      <FolderGrantDialog />
      <SensitivePageDialog />
      <AccountOverlays />
      <ReviewDialog />
      <AgentRequestStream />
    </main>
  );
}
