import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../../bridge';
import { setLocale } from '../../i18n';
import { createMemoryTransport, type MemoryTransport } from '../../bridge/memory';
import { useShellStore } from '../../shell/store';
import { useToastStore } from '../../shell/toasts';
import type { RunRequest } from './FlowDetail';
import { followRun, mayStartAnotherRun, showFollowedRun, takeShowRequest, useFollowedRun } from './followedRun';
import { emptyRunState, useRunStore } from './runState';

const REQUEST: RunRequest = { flowJson: { id: 'cham', name: 'Chạy chậm' }, values: {}, profileId: null, headless: false, inputs: [], flowId: 'cham', keepTab: false };

describe('the followed run, for the whole page', () => {
  let transport: MemoryTransport;
  beforeEach(() => {
    transport = createMemoryTransport();
    setTransport(transport);
    setLocale('vi');
    useToastStore.setState({ toasts: [] });
    useFollowedRun.setState({ request: null, shown: false, showAsked: false });
    useShellStore.setState({ activePage: 'profiles' });
  });
  afterEach(() => setTransport(null));

  it('refuses another run while it goes on, with the way to it from any page', () => {
    followRun(REQUEST);
    useRunStore.setState({ ...emptyRunState(REQUEST.flowJson), runId: 'run_1', status: 'running', running: true });
    expect(mayStartAnotherRun()).toBe(false);
    const [notice] = useToastStore.getState().toasts;
    expect(notice).toMatchObject({ kind: 'error', title: 'Đang có một lần chạy khác' });
    expect(notice.detail).toContain('"Chạy chậm"');
    notice.action!.run();
    expect(useShellStore.getState().activePage).toBe('runner');
    expect(takeShowRequest()).toBe(REQUEST);
    expect(takeShowRequest()).toBeNull();
    expect(useRunStore.getState()).toMatchObject({ runId: 'run_1', running: true });
    expect(transport.calls).toEqual([]);
  });

  it('closes a followed run that has ended to make room for the next', async () => {
    followRun(REQUEST);
    useRunStore.setState({ ...emptyRunState(REQUEST.flowJson), runId: 'run_1', status: 'done' });
    expect(mayStartAnotherRun()).toBe(true);
    await Promise.resolve();
    expect(transport.calls).toEqual([{ cmd: 'signal_workflow_run', args: { runId: 'run_1', signal: 'close' } }]);
    expect(useFollowedRun.getState().request).toBeNull();
    expect(useRunStore.getState().runId).toBeNull();
    expect(useToastStore.getState().toasts).toEqual([]);
  });

  it('asks for no view when no run is followed', () => {
    showFollowedRun();
    expect(useShellStore.getState().activePage).toBe('profiles');
    expect(takeShowRequest()).toBeNull();
  });
});
