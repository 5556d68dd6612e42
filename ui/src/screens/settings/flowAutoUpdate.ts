// The store auto-update switch ("zolta.flow-auto-update", on by default), read by the Flow Store's sync.
import { createPersistedStore } from '../../shell/persist';

export interface FlowAutoUpdateState {
  enabled: boolean;
  setEnabled: (enabled: boolean) => void;
}

export const useFlowAutoUpdateStore = createPersistedStore<FlowAutoUpdateState>(
  'zolta.flow-auto-update',
  (set) => ({ enabled: true, setEnabled: (enabled) => set({ enabled }) }),
  ['enabled'],
);

export function useFlowAutoUpdate(): [boolean, (enabled: boolean) => void] {
  const enabled = useFlowAutoUpdateStore((state) => state.enabled);
  const setEnabled = useFlowAutoUpdateStore((state) => state.setEnabled);
  return [enabled, setEnabled];
}
