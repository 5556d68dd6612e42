// Which screen fills the workspace for each page key. A page without an entry shows only its header.
// Screens read what they need from the shell's store (store.ts); one import and one line per screen.
import type { ComponentType } from 'react';
import SettingsScreen from '../screens/settings/SettingsScreen';
import LibraryScreen from '../screens/library/LibraryScreen';
import OverviewScreen from '../screens/overview/OverviewScreen';
import ProxiesScreen from '../screens/proxies/ProxiesScreen';
import RunsScreen from '../screens/runs/RunsScreen';
import WorkflowsScreen from '../screens/workflows/WorkflowsScreen';
import AccountScreen from '../screens/account/AccountScreen';
import BrowsersScreen from '../screens/browsers/BrowsersScreen';
import EnginesScreen from '../screens/engines/EnginesScreen';
import QueueScreen from '../screens/queue/QueueScreen';
import StoreScreen from '../screens/store/StoreScreen';
import RunScreen from '../screens/run/RunScreen';
import BuilderScreen from '../screens/builder/BuilderScreen';
import type { PageKey } from './store';

export const PAGES: Partial<Record<PageKey, ComponentType>> = {
  settings: SettingsScreen,
  dashboard: OverviewScreen,
  runner: WorkflowsScreen,
  execution: RunsScreen,
  library: LibraryScreen,
  proxies: ProxiesScreen,
  account: AccountScreen,
  profiles: BrowsersScreen,
  engines: EnginesScreen,
  queue: QueueScreen,
  store: StoreScreen,
  run: RunScreen,
  builder: BuilderScreen,
};
