import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CATALOGUES, translateIn, type TranslateParams } from '../../i18n';
import type { InstallProgress } from '../engines/engineChecks';
import { useEngineStore } from '../engines/engineStore';
import {
  bannerShown,
  checkBrowserEngine,
  followInstallWords,
  installBrowserEngine,
  isEngineMissingEvent,
  markBrowserMissing,
  progressAmountText,
  progressText,
  resetBrowserInstallState,
  setBrowserEngineCalls,
  startBrowserChecks,
  useBrowserInstallStore,
  type BrowserEngineCalls,
} from './browserInstall';
import { pendingConsentVersion } from './PolicyGate';

const vi_ = (key: string, params?: TranslateParams) => translateIn(CATALOGUES, 'vi', key, params);

type TestReply = { ok: boolean; message?: string; unreachable?: boolean };

// Worker calls whose answers the test hands out one at a time.
function scriptedCalls() {
  const tests: TestReply[] = [];
  const requests: unknown[] = [];
  let finishInstall: (outcome: { ok: boolean; message: string }) => void = () => undefined;
  let report: (progress: InstallProgress) => void = () => undefined;
  const calls: BrowserEngineCalls = {
    test: async (request) => {
      requests.push(request);
      const reply = tests.shift();
      if (!reply) throw new Error('no test reply scripted');
      return reply;
    },
    install: (onProgress) => {
      report = onProgress;
      return new Promise((resolve) => {
        finishInstall = resolve;
      });
    },
  };
  return {
    calls,
    tests,
    requests,
    progress: (line: InstallProgress) => report(line),
    finish: (outcome: { ok: boolean; message: string }) => finishInstall(outcome),
  };
}

describe('browser install', () => {
  beforeEach(() => {
    resetBrowserInstallState();
    useEngineStore.setState({ statuses: { cloak: 'unknown' } });
  });
  afterEach(() => {
    setBrowserEngineCalls(null);
    vi.useRealTimers();
  });

  it.each([
    [{ type: 'node_error', error_code: 'engine_not_installed' }, true],
    [{ type: 'error', code: 'engine_not_installed' }, true],
    // Each kind of event names the reason in its own member.
    [{ type: 'node_error', code: 'engine_not_installed' }, false],
    [{ type: 'error', error_code: 'engine_not_installed' }, false],
    [{ type: 'node_done', error_code: 'engine_not_installed' }, false],
    [{ type: 'error', code: 'other' }, false],
    [null, false],
    ['engine_not_installed', false],
  ])('the run event %j opens the dialog: %s', (payload, expected) => {
    expect(isEngineMissingEvent(payload)).toBe(expected);
  });

  it.each([
    ['missing, no profile yet', { status: 'missing', installing: false }, [], true],
    ['missing, a profile on the built-in engine', { status: 'missing', installing: false }, [{ browserType: 'chrome-cdp' }, { browserType: 'cloak' }], true],
    ['missing, every profile on another engine', { status: 'missing', installing: false }, [{ browserType: 'chrome-cdp' }, { browserType: null }], false],
    ['ready', { status: 'ready', installing: false }, [], false],
    ['not checked yet', { status: 'unknown', installing: false }, [], false],
    ['installing, whatever the profiles', { status: 'ready', installing: true }, [{ browserType: 'adspower' }], true],
  ] as const)('the banner stands when %s: %s', (_name, state, profiles, expected) => {
    expect(bannerShown(state, profiles)).toBe(expected);
  });

  it.each([
    [null, 'Đang tải trình duyệt…', ''],
    [{ stage: 'download', pct: 41.6, downloaded_mb: 145.4, total_mb: 349.6 }, 'Đang tải trình duyệt 42%', '145/350 MB'],
    // Nothing downloaded yet, or no total: the time spent stands in for the sizes.
    [{ stage: 'download', pct: 0, downloaded_mb: 0, total_mb: 350, elapsed_sec: 3.4 }, 'Đang tải trình duyệt 0%', 'đã 3 giây'],
    [{ stage: 'download', indeterminate: true, pct: 10, downloaded_mb: 20, elapsed_sec: 12 }, 'Đang tải trình duyệt…', 'đã 12 giây'],
    [{ stage: 'package', message: 'unpacking' }, 'Đang tải trình duyệt…', ''],
  ])('progress %j reads "%s" and "%s"', (progress, text, amount) => {
    expect(progressText(vi_, progress)).toBe(text);
    expect(progressAmountText(vi_, progress)).toBe(amount);
  });

  it('checks the engine and follows the answer into the engine list', async () => {
    const script = scriptedCalls();
    setBrowserEngineCalls(script.calls);
    script.tests.push({ ok: false, message: 'Worker /engine/test-connection HTTP 500: boom', unreachable: true });
    expect(await checkBrowserEngine()).toBe('unreachable');
    expect(useBrowserInstallStore.getState().status).toBe('unknown');
    expect(useEngineStore.getState().statuses.cloak).toBe('unknown');
    expect(script.requests).toEqual([{ engine_id: 'cloak', api_url: '', api_key: '' }]);

    script.tests.push({ ok: false, message: 'not installed' });
    expect(await checkBrowserEngine()).toBe('missing');
    expect(useEngineStore.getState().statuses.cloak).toBe('offline');

    script.tests.push({ ok: true });
    expect(await checkBrowserEngine()).toBe('ready');
    expect(useBrowserInstallStore.getState().status).toBe('ready');
    expect(useEngineStore.getState().statuses.cloak).toBe('ready');
  });

  it('installs once at a time, keeps the failure and clears it on the next try', async () => {
    const script = scriptedCalls();
    setBrowserEngineCalls(script.calls);
    markBrowserMissing();

    const first = installBrowserEngine();
    expect(useBrowserInstallStore.getState().installing).toBe(true);
    // A second install and a check while one runs do nothing.
    expect(await installBrowserEngine()).toBeNull();
    expect(await checkBrowserEngine()).toBe('busy');
    script.progress({ stage: 'download', pct: 12 });
    expect(useBrowserInstallStore.getState().progress).toEqual({ stage: 'download', pct: 12 });
    script.finish({ ok: false, message: 'Hết dung lượng đĩa' });
    expect(await first).toEqual({ ok: false, message: 'Hết dung lượng đĩa' });
    expect(useBrowserInstallStore.getState()).toMatchObject({ installing: false, progress: null, error: 'Hết dung lượng đĩa', status: 'missing' });

    const second = installBrowserEngine();
    expect(useBrowserInstallStore.getState().error).toBe('');
    script.finish({ ok: true, message: 'done' });
    await second;
    expect(useBrowserInstallStore.getState()).toMatchObject({ status: 'ready', justInstalled: true, error: '' });
    expect(useEngineStore.getState().statuses.cloak).toBe('ready');
  });

  it('leaves the status to an install that began and ended while a check was under way', async () => {
    const script = scriptedCalls();
    let answerCheck: (reply: TestReply) => void = () => undefined;
    setBrowserEngineCalls({
      ...script.calls,
      test: () =>
        new Promise<TestReply>((resolve) => {
          answerCheck = resolve;
        }),
    });
    const check = checkBrowserEngine();
    const install = installBrowserEngine();
    script.finish({ ok: true, message: 'done' });
    await install;
    answerCheck({ ok: false, message: 'not installed' });
    expect(await check).toBe('busy');
    expect(useBrowserInstallStore.getState()).toMatchObject({ status: 'ready', justInstalled: true });
  });

  it('polls after 3 s while the worker is away, after 60 s while the engine is missing, and stops once ready', async () => {
    vi.useFakeTimers();
    const script = scriptedCalls();
    setBrowserEngineCalls(script.calls);
    script.tests.push({ ok: false, message: 'fetch failed', unreachable: true }, { ok: false, message: 'missing' }, { ok: true });
    const stop = startBrowserChecks();
    await vi.advanceTimersByTimeAsync(0);
    expect(script.requests).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2_999);
    expect(script.requests).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(script.requests).toHaveLength(2);
    expect(useBrowserInstallStore.getState().status).toBe('missing');
    await vi.advanceTimersByTimeAsync(59_999);
    expect(script.requests).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(script.requests).toHaveLength(3);
    expect(useBrowserInstallStore.getState().status).toBe('ready');
    await vi.advanceTimersByTimeAsync(600_000);
    expect(script.requests).toHaveLength(3);
    stop();
  });

  it('leaves the install to the page that has it under way, and takes its outcome from the application', async () => {
    const scripted = scriptedCalls();
    setBrowserEngineCalls(scripted.calls);
    markBrowserMissing();
    const other = 'another-page';
    // Another page began: this one shows the install under way, without its progress.
    followInstallWords({ key: 'engine-install:cloak', state: 'held', page: other });
    expect(useBrowserInstallStore.getState()).toMatchObject({ installing: true, elsewhere: true, progress: null });
    expect(await installBrowserEngine()).toBeNull();
    // Words about other engines or locks change nothing; the end of the other page's install does.
    followInstallWords({ key: 'engine-install:camoufox', state: 'settled', page: other, status: 'installed' });
    expect(useBrowserInstallStore.getState().installing).toBe(true);
    followInstallWords({ key: 'engine-install:cloak', state: 'settled', page: other, status: 'installed' });
    expect(useBrowserInstallStore.getState()).toMatchObject({ installing: false, elsewhere: false, status: 'ready' });
    expect(useEngineStore.getState().statuses.cloak).toBe('ready');

    // A click here while another page installs starts nothing; that page going frees the install again.
    resetBrowserInstallState();
    markBrowserMissing();
    const clicked = installBrowserEngine();
    scripted.finish({ ok: false, message: 'elsewhere', elsewhere: true } as never);
    expect(await clicked).toBeNull();
    expect(useBrowserInstallStore.getState()).toMatchObject({ installing: true, elsewhere: true, error: '' });
    followInstallWords({ key: 'engine-install:cloak', state: 'released', page: '' });
    expect(useBrowserInstallStore.getState()).toMatchObject({ installing: false, elsewhere: false, status: 'missing' });
  });

  it('takes the engine list finding the engine ready at once, and then tests no more', async () => {
    vi.useFakeTimers();
    const script = scriptedCalls();
    setBrowserEngineCalls(script.calls);
    script.tests.push({ ok: false, message: 'missing' });
    const stop = startBrowserChecks();
    await vi.advanceTimersByTimeAsync(0);
    expect(useBrowserInstallStore.getState().status).toBe('missing');
    useEngineStore.getState().setStatus('cloak', 'ready');
    expect(useBrowserInstallStore.getState().status).toBe('ready');
    await vi.advanceTimersByTimeAsync(120_000);
    expect(script.requests).toHaveLength(1);
    stop();
  });
});

describe('policy re-consent', () => {
  it.each([
    [{ accepted: false, currentVersion: 'v1.1' }, 'v1.1'],
    [{ accepted: true, currentVersion: 'v1.1' }, null],
    [{ accepted: false }, null],
    [{ accepted: false, currentVersion: '' }, null],
    // Only a plain "not accepted" asks: an answer that is not a yes or no does not block the interface.
    [{ currentVersion: 'v1.1' }, null],
    [null, null],
  ])('the status %j asks for %s', (status, expected) => {
    expect(pendingConsentVersion(status)).toBe(expected);
  });
});
