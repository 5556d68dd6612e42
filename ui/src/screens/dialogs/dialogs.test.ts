import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DownloadEvent, Update } from '../../bridge';
import { folderGrantRequest, grantFolders, pathPrefix, sensitivePageRequest } from './runDialogs';
import {
  checkForUpdate,
  checkForUpdateManually,
  dismissUpdate,
  installUpdate,
  resetUpdateState,
  setUpdaterFacility,
  useUpdateStore,
  type UpdaterFacility,
} from './updateState';

describe('run dialogs', () => {
  it.each([
    [{ type: 'error', blocked_folders: ['/a', '/b'] }, { folders: ['/a', '/b'] }],
    [{ type: 'error', blocked_folders: [] }, null],
    [{ type: 'error', blocked_folders: ['', 3] }, null],
    [{ type: 'node_error', blocked_folders: ['/a'] }, null],
    [{ type: 'error' }, null],
    ['text', null],
  ])('folder grant for %j: %j', (payload, expected) => {
    expect(folderGrantRequest(payload)).toEqual(expected);
  });

  it('grants folders in order and stops at the first refusal', async () => {
    const granted: string[] = [];
    const refusal = await grantFolders(['/a', '/b', '/c'], async (path) => {
      if (path === '/b') throw 'Không cho phép thư mục này';
      granted.push(path);
    });
    expect(refusal).toBe('Không cho phép thư mục này');
    expect(granted).toEqual(['/a']);
    expect(await grantFolders(['/a'], async () => null)).toBeNull();
  });

  it('takes the flow of a sensitive-page event from the event alone, never from what the page shows', () => {
    const event = { error_code: 'sensitive_page_blocked', host: 'accounts.google.com', url: 'https://accounts.google.com/signin/v2' };
    expect(sensitivePageRequest({ ...event, flow_id: 'f1', group: 'google' })).toEqual({
      url: event.url,
      host: event.host,
      group: 'google',
      flowId: 'f1',
    });
    expect(sensitivePageRequest(event)?.flowId).toBeNull();
    expect(sensitivePageRequest({ ...event, flow_id: { id: 'x' } })?.flowId).toBeNull();
    expect(sensitivePageRequest({ ...event, url: '' })?.url).toBe(event.host);
    expect(sensitivePageRequest({ ...event, host: '' })).toBeNull();
    expect(sensitivePageRequest({ ...event, error_code: 'other' })).toBeNull();
  });

  it.each([
    ['https://x.com/a/b', '/a'],
    ['https://x.com//a', '/a'],
    ['https://x.com/', null],
    ['https://x.com', null],
    ['x.com', null],
  ])('the path prefix of %s is %s', (url, expected) => {
    expect(pathPrefix(url)).toBe(expected);
  });
});

// An updater whose answers the test controls.
function fakeUpdater(found: () => Promise<Update | null>) {
  let finishDownload: () => void = () => undefined;
  let failDownload: (error: unknown) => void = () => undefined;
  const calls: string[] = [];
  const facility: UpdaterFacility = {
    check: () => {
      calls.push('check');
      return found();
    },
    download: (onEvent: (event: DownloadEvent) => void) =>
      new Promise<void>((resolve, reject) => {
        calls.push('download');
        onEvent({ event: 'Started', data: { contentLength: 200 } });
        onEvent({ event: 'Progress', data: { chunkLength: 50 } });
        finishDownload = resolve;
        failDownload = reject;
      }),
    install: async () => void calls.push('install'),
    restart: async () => void calls.push('restart'),
    online: () => true,
  };
  return { facility, calls, finish: () => finishDownload(), fail: (error: unknown) => failDownload(error) };
}

const UPDATE: Update = { version: '2.0.0', date: null, body: 'notes', currentVersion: '1.0.0' };
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('application update', () => {
  beforeEach(() => {
    resetUpdateState();
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  });
  afterEach(() => {
    setUpdaterFacility(null);
    vi.restoreAllMocks();
  });

  it('downloads a found update, reports progress and becomes ready', async () => {
    const updater = fakeUpdater(async () => UPDATE);
    setUpdaterFacility(updater.facility);
    expect(await checkForUpdate()).toBe('available');
    expect(useUpdateStore.getState()).toMatchObject({ status: 'downloading', version: '2.0.0', notes: 'notes', downloadProgress: 25 });
    // A check while downloading is busy and changes nothing.
    expect(await checkForUpdate()).toBe('busy');
    expect(updater.calls).toEqual(['check', 'download']);
    updater.finish();
    await flush();
    expect(useUpdateStore.getState()).toMatchObject({ status: 'ready', downloadProgress: 100 });
    await installUpdate();
    expect(updater.calls.slice(-2)).toEqual(['install', 'restart']);
  });

  it('keeps a put-off version hidden on periodic checks but shows it after a manual one', async () => {
    const updater = fakeUpdater(async () => UPDATE);
    setUpdaterFacility(updater.facility);
    await checkForUpdate();
    updater.finish();
    await flush();
    dismissUpdate();
    expect(await checkForUpdate()).toBe('available');
    expect(useUpdateStore.getState()).toMatchObject({ status: 'ready', dismissed: true });
    await checkForUpdateManually();
    expect(useUpdateStore.getState()).toMatchObject({ status: 'ready', dismissed: false });
  });

  it.each([
    ['nothing found', async () => null, 'up-to-date'],
    ['no release document', () => Promise.reject('Could not fetch a valid release JSON from the remote: it has no valid `version`'), 'up-to-date'],
    ['no release document, as an error object', () => Promise.reject(new Error('Could not fetch a valid release JSON from the remote')), 'up-to-date'],
    ['a network failure', () => Promise.reject('Could not reach the update server: Couldn\'t connect to server'), 'error'],
    ['an HTTP failure', () => Promise.reject('The update server answered with a failure: 500 Internal Server Error'), 'error'],
  ])('%s answers %s and leaves the state idle', async (_name, found, outcome) => {
    setUpdaterFacility(fakeUpdater(found as () => Promise<Update | null>).facility);
    expect(await checkForUpdate()).toBe(outcome);
    expect(useUpdateStore.getState().status).toBe('idle');
  });

  it('a failed download drops the update', async () => {
    const updater = fakeUpdater(async () => UPDATE);
    setUpdaterFacility(updater.facility);
    await checkForUpdate();
    updater.fail('disk full');
    await flush();
    expect(useUpdateStore.getState().status).toBe('idle');
    await installUpdate();
    expect(useUpdateStore.getState()).toMatchObject({ status: 'error', error: 'install' });
    expect(updater.calls).not.toContain('install');
  });

  it('a failed install offline reports offline', async () => {
    const updater = fakeUpdater(async () => UPDATE);
    setUpdaterFacility({
      ...updater.facility,
      install: () => Promise.reject('network down'),
      online: () => false,
    });
    await checkForUpdate();
    updater.finish();
    await flush();
    await installUpdate();
    expect(useUpdateStore.getState()).toMatchObject({ status: 'error', error: 'offline' });
  });
});
