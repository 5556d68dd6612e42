// What the Workflows screen uses of the shell: its store, queue counts and the settings-tab request.
import { requestSettingsTab } from '../../shell/events';
import { queueCounts, useShellStore } from '../../shell/store';

export { queueCounts, useShellStore };

// Opens Settings at the given tab, the way the shell's own links do.
export function requestSettingsTabAndOpen(tab: string): void {
  requestSettingsTab(tab);
  useShellStore.getState().openPage('settings');
}
