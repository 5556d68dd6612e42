// What the account, notification and agent screens add to the shell: the Settings tabs they fill, the
// application events they answer, their start-up work, and the overlays and notices the shell mounts.
import { Subscriptions } from '../../bridge';
import { addShellEvent, addShellHook } from '../../shell/useShellLifecycle';
import { SETTINGS_TAB_CONTENT } from '../settings/SettingsScreen';
import { LoginProgressNotice, SignInDialog } from '../account/SignInDialog';
import { openSignIn } from '../account/signIn';
import { AgentTab } from '../agent/AgentTab';
import { DesktopNotifyTab } from './DesktopNotifyTab';
import { useDesktopNotify } from './desktopNotify';
import { FeedbackDialog } from './FeedbackDialog';
import { NotificationBell, NotificationPopups } from './NotificationBell';
import { startNotificationLoads, useNotifications } from './notificationStore';
import { SoftAskCard } from './SoftAskCard';

SETTINGS_TAB_CONTENT.notifications = DesktopNotifyTab;
SETTINGS_TAB_CONTENT.mcp = AgentTab;

addShellEvent('zolta-open-login', () => openSignIn());

addShellHook(() => {
  const subscriptions = new Subscriptions();
  const end = startNotificationLoads((event, handler) => void subscriptions.listen(event, handler));
  return () => {
    end();
    subscriptions.dispose();
  };
});

export const notificationBell = <NotificationBell />;

// The notices shown above the toasts (the soft ask, then the notification pop-ups), or null with none.
export function useShellNotices() {
  const softAsk = useDesktopNotify((state) => state.softAsk);
  const popupCount = useNotifications((state) => state.popups.length);
  if (softAsk === null && popupCount === 0) return null;
  return (
    <>
      <SoftAskCard />
      <NotificationPopups />
    </>
  );
}

// Dialogs and notices that live for the whole interface.
export function AccountOverlays() {
  return (
    <>
      <SignInDialog />
      <LoginProgressNotice />
      <FeedbackDialog />
    </>
  );
}
