// What the Flow Store adds to the shell: a quiet refresh and an update check at start, the check every six
// hours, and after a sign-in the refresh and then the check, which compares against the refreshed catalog.
import { addShellEvent, addShellHook } from '../../shell/useShellLifecycle';
import { checkForUpdates, refreshStore } from './storeState';
import { UPDATE_CHECK_INTERVAL_MS } from './storeRules';

addShellEvent('zolta-login-complete', () => {
  void refreshStore()
    .catch((failure) => console.warn('store refresh after login failed', failure))
    .then(() => checkForUpdates());
});

addShellHook(() => {
  void refreshStore().catch((failure) => console.warn('store refresh (silent) failed', failure));
  void checkForUpdates();
  const timer = setInterval(() => void checkForUpdates(), UPDATE_CHECK_INTERVAL_MS);
  return () => clearInterval(timer);
});
