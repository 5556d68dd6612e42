import { beforeEach, describe, expect, it } from 'vitest';
import { resetFlowStoreState, useFlowStore, useUpdateHistory, useUpdateStore } from '../screens/store/storeState';
import { shellAgentRequestDeps } from './agentRequestStream';
import { useShellStore } from './store';

beforeEach(() => {
  resetFlowStoreState();
  useUpdateHistory.setState({ records: [] });
});

describe('store installs made for outside agents', () => {
  it('enter the update history with the version they replaced and the catalog name', () => {
    useFlowStore.setState({
      catalog: [{ slug: 'chatgpt-ask', name: 'Hỏi ChatGPT', latest_version: '1.2.0' } as never],
      installed: [{ slug: 'chatgpt-ask', version: '1.1.0' } as never],
    });
    const deps = shellAgentRequestDeps();
    deps.recordStoreUpdate({ slug: 'chatgpt-ask', version: '1.2.0', automatic: true });
    deps.recordStoreUpdate({ slug: 'new-flow', version: '0.1.0', automatic: false });
    const [latest, first] = useUpdateHistory.getState().records;
    expect(first).toMatchObject({ slug: 'chatgpt-ask', name: 'Hỏi ChatGPT', from: '1.1.0', to: '1.2.0', auto: true });
    expect(latest).toMatchObject({ slug: 'new-flow', name: 'new-flow', from: null, to: '0.1.0', auto: false });
  });

  it('leave the pending updates and the navigation badge without the updated flow', () => {
    useUpdateStore.setState({ updates: [{ slug: 'a' }, { slug: 'b' }] as never });
    shellAgentRequestDeps().removeAvailableUpdate('a');
    expect(useUpdateStore.getState().updates.map((update) => update.slug)).toEqual(['b']);
    expect(useShellStore.getState().storeUpdateCount).toBe(1);
  });
});
