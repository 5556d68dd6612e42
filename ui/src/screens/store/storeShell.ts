// What the Flow Store adds to the shell: a quiet refresh and an update check at start, the check every six
// hours, and both again after a sign-in.
import { addShellEvent, addShellHook } from '../../shell/useShellLifecycle';
import { checkForUpdates, refreshStore } from './storeState';
import { UPDATE_CHECK_INTERVAL_MS } from './storeRules';

addShellEvent('zolta-login-complete', () => {
  void refreshStore().catch(() => undefined);
  void checkForUpdates();
});

addShellHook(() => {
  void refreshStore().catch(() => undefined);
  void checkForUpdates();
  const timer = setInterval(() => void checkForUpdates(), UPDATE_CHECK_INTERVAL_MS);
  return () => clearInterval(timer);
});
