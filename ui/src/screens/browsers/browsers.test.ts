import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../../bridge';
import { createMemoryTransport, type MemoryCommand, type MemoryTransport } from '../../bridge/memory';
import { resetShellStore, useShellStore } from '../../shell/store';
import { useToastStore } from '../../shell/toasts';
import type { ProfileEntry } from '../../shell/types';
import { useEngineStore } from '../engines/engineStore';
import { useBrowsersStore } from './browsersStore';
import { CommandGuard, confirmTarget, installedMeta, permissionLines } from './extensionLines';
import { changeProxy, closeBrowser, createProfile, cycleHeadless, deleteProfile, openBrowser, renameProfile, saveUsageNotes } from './profileActions';
import {
  EMPTY_PENDING_PROFILE,
  LEGACY_PROXY_VALUE,
  createProfileArgs,
  engineLabel,
  nextHeadlessOverride,
  proxySelectValue,
  remoteApiUrlWithKey,
  rowAfterRemoval,
  rowStatus,
  showsFilterChips,
  visibleProfiles,
} from './profileRows';

const profile = (id: string, extra: Partial<ProfileEntry> = {}): ProfileEntry => ({ id, name: id, ...extra });
const echo = (key: string, params?: Record<string, unknown>) => (params ? `${key}${JSON.stringify(params)}` : key);

describe('profile rows', () => {
  const profiles = [
    profile('old', { name: 'Old Shop', browserType: 'cloak', createdAt: 10, updatedAt: 0 }),
    profile('new', { name: 'New shop', browserType: 'cloak', createdAt: 5, updatedAt: 50 }),
    profile('plain', { name: 'Chrome one', createdAt: 30 }),
  ];

  it.each([
    ['a middle row', ['a', 'b', 'c'], 'b', 'c'],
    ['the first row', ['a', 'b', 'c'], 'a', 'b'],
    ['the last row', ['a', 'b', 'c'], 'c', 'b'],
    ['the only row', ['a'], 'a', null],
    ['a row no longer shown', ['a', 'b'], 'x', 'a'],
  ])('after deleting %s the focus goes to %j', (_name, ids, removed, expected) => expect(rowAfterRemoval(ids, removed)).toBe(expected));

  it('filters by engine and name and sorts newest change first, falling back to creation', () => {
    expect(visibleProfiles(profiles, '', '').map((row) => row.id)).toEqual(['new', 'plain', 'old']);
    expect(visibleProfiles(profiles, 'cloak', '').map((row) => row.id)).toEqual(['new', 'old']);
    expect(visibleProfiles(profiles, '', '  SHOP ').map((row) => row.id)).toEqual(['new', 'old']);
    // A profile without an engine counts as Chrome in the table but matches no engine filter by its value.
    expect(visibleProfiles(profiles, 'chrome-cdp', '')).toEqual([]);
  });

  it('shows the engine chips only when more than one chip engine is in use', () => {
    expect(showsFilterChips([profiles[0], profiles[1]])).toBe(false);
    expect(showsFilterChips(profiles)).toBe(true);
    expect(showsFilterChips([profiles[0], profile('x', { browserType: 'powerads' })])).toBe(false);
  });

  it.each([
    ['cloak', 'ZizezUrarodo'],
    ['camoufox-remote', 'Chrome CDP (cũ: Camoufox)'],
    ['something-else', 'something-else'],
  ])('labels engine %s as %s', (engine, label) => expect(engineLabel(engine)).toBe(label));

  it('cycles the window override absent -> hidden -> shown -> absent', () => {
    expect(nextHeadlessOverride(undefined)).toBe(true);
    expect(nextHeadlessOverride(true)).toBe(false);
    expect(nextHeadlessOverride(false)).toBeNull();
    expect(nextHeadlessOverride(null)).toBe(true);
  });

  it('shows an older free proxy text as the marker value', () => {
    expect(proxySelectValue(profile('a', { proxy: 'http://1.2.3.4:80' }))).toBe(LEGACY_PROXY_VALUE);
    expect(proxySelectValue(profile('a', { proxy: 'x', proxyId: 'p1' }))).toBe('p1');
    expect(proxySelectValue(profile('a'))).toBe('');
  });

  it('tells hidden, open, ready and idle apart', () => {
    const open = new Set(['a', 'b']);
    const browsers = [{ profileId: 'a', headless: true }, { profileId: 'b' }];
    expect(rowStatus(profile('a'), open, browsers, null)).toBe('hidden');
    expect(rowStatus(profile('b'), open, browsers, null)).toBe('open');
    expect(rowStatus(profile('c'), open, browsers, 'c')).toBe('ready');
    expect(rowStatus(profile('d'), open, browsers, 'c')).toBe('idle');
  });

  it('adds the API key to an outside manager address, also when the address does not parse', () => {
    expect(remoteApiUrlWithKey('http://local:50325/api', 'k y')).toBe('http://local:50325/api?api_key=k+y');
    expect(remoteApiUrlWithKey('::50325?x=1', 'k&y')).toBe('::50325?x=1&api_key=k%26y');
    expect(remoteApiUrlWithKey('not a url', 'k')).toBe('not a url?api_key=k');
  });

  it('builds create_profile arguments only for a named profile', () => {
    expect(createProfileArgs({ ...EMPTY_PENDING_PROFILE, name: '   ' }, '')).toBeNull();
    expect(createProfileArgs({ ...EMPTY_PENDING_PROFILE, name: ' Shop ', remoteProfileId: '  ' }, 'key')).toEqual({
      name: 'Shop',
      proxy: null,
      proxyId: null,
      browserType: 'cloak',
      remoteApiUrl: null,
      remoteProfileId: null,
      locale: 'en-US',
    });
    const outside = createProfileArgs({ ...EMPTY_PENDING_PROFILE, name: 'A', engine: 'adspower', remoteApiUrl: 'http://h:1', remoteProfileId: 'r1' }, 'sek');
    expect(outside).toMatchObject({ remoteApiUrl: 'http://h:1/?api_key=sek', remoteProfileId: 'r1', browserType: 'adspower' });
  });
});

describe('extension texts', () => {
  it('lists the all-sites line first and each permission line once, skipping unlisted ones', () => {
    expect(permissionLines({ allSites: true, permissions: ['webRequest', 'storage', 'declarativeNetRequest', 'cookies'] })).toEqual([
      { key: 'ext.perm.allSites', icon: 'visibility' },
      { key: 'ext.perm.network', icon: 'shield' },
      { key: 'ext.perm.cookies', icon: 'shield' },
    ]);
    expect(permissionLines({ allSites: false, permissions: ['storage', 'alarms', 'toString'] })).toEqual([]);
  });

  it('joins the installed meta line from its present parts', () => {
    expect(installedMeta({ key: 'k', enabled: true, version: '1.2', source: 'store' }, echo)).toBe('ext.version{"v":"1.2"} · Web Store');
    expect(installedMeta({ key: 'k', enabled: false, version: '1.2', source: 'file' }, echo)).toBe('ext.off · ext.fromFile');
  });

  it('names the file, or the store, in the confirmation line', () => {
    expect(confirmTarget({ token: 't', key: 'k', name: 'N', source: 'file', fileName: null }, 'P', echo)).toBe(
      'ext.confirm.target{"profile":"P"} · ext.confirm.fromFile{"file":""}',
    );
    expect(confirmTarget({ token: 't', key: 'k', name: 'N', source: 'store', version: '3' }, 'P', echo)).toBe(
      'ext.confirm.target{"profile":"P"} · Chrome Web Store · ext.version{"v":"3"}',
    );
  });

  it('runs one command at a time and reports a failure as text', async () => {
    const guard = new CommandGuard();
    const busy: boolean[] = [];
    const errors: string[] = [];
    let release: (value: string) => void = () => undefined;
    const first = guard.run(() => new Promise<string>((resolve) => (release = resolve)), (b) => busy.push(b), (e) => errors.push(e), String);
    const second = await guard.run(async () => 'second', () => undefined, () => undefined, String);
    expect(second).toBeUndefined();
    release('first');
    expect(await first).toBe('first');
    expect(await guard.run(() => Promise.reject('nope'), () => undefined, (e) => errors.push(e), String)).toBeUndefined();
    expect(busy).toEqual([true, false]);
    expect(errors).toEqual(['', '', 'nope']);
  });
});

describe('profile actions', () => {
  let transport: MemoryTransport;
  let pressed: string;

  function install(commands: Record<string, MemoryCommand>) {
    transport = createMemoryTransport({
      commands: {
        'plugin:dialog|message': () => pressed,
        list_open_browsers: () => [],
        ...commands,
      },
    });
    setTransport(transport);
  }
  const called = (cmd: string) => transport.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  const errorToasts = () => useToastStore.getState().toasts.filter((toast) => toast.kind === 'error').map((toast) => toast.detail);

  beforeEach(() => {
    resetShellStore();
    useBrowsersStore.getState().reset();
    useToastStore.setState({ toasts: [] });
    pressed = 'Vẫn đổi';
    useShellStore.setState({ profiles: [profile('a', { name: 'Shop', usageNotes: ' notes ', proxyId: 'p1' }), profile('b')] });
  });
  afterEach(() => setTransport(null));

  it('sends nothing for a blank or unchanged name or unchanged notes', async () => {
    install({ update_profile: (args) => ({ ...profile('a'), ...args }) });
    const shop = useShellStore.getState().profiles[0];
    await renameProfile(shop, '   ');
    await renameProfile(shop, 'Shop');
    await saveUsageNotes(shop, 'notes  ');
    expect(called('update_profile')).toEqual([]);
    await renameProfile(shop, ' Shop 2 ');
    await saveUsageNotes(shop, ' new ');
    expect(called('update_profile')).toEqual([{ id: 'a', name: 'Shop 2' }, { id: 'a', usageNotes: 'new' }]);
    expect(useShellStore.getState().profiles[0].usageNotes).toBe('new');
  });

  it('changes a proxy only after confirmation and never to the marker value', async () => {
    install({ update_profile: (args) => ({ ...profile('a'), proxyId: args.proxyId }) });
    const shop = useShellStore.getState().profiles[0];
    await changeProxy(shop, LEGACY_PROXY_VALUE, echo);
    expect(transport.calls).toEqual([]);
    pressed = 'Huỷ';
    await changeProxy(shop, '', echo);
    expect(called('update_profile')).toEqual([]);
    pressed = 'proxy.confirmOk';
    await changeProxy(shop, '', echo);
    expect(called('update_profile')).toEqual([{ id: 'a', proxyId: '' }]);
    expect(useShellStore.getState().profiles[0].proxyId).toBe('');
  });

  it('sends the next window override and keeps the row on failure', async () => {
    install({ set_profile_headless_override: () => Promise.reject('bị từ chối') });
    await cycleHeadless(useShellStore.getState().profiles[0]);
    expect(called('set_profile_headless_override')).toEqual([{ id: 'a', headlessOverride: true }]);
    expect(useShellStore.getState().profiles[0]).toMatchObject({ id: 'a', name: 'Shop' });
    expect(errorToasts()).toEqual(['bị từ chối']);
  });

  it('opens a browser, makes it active and polls; a refused close keeps it open', async () => {
    install({
      open_remote_profile_browser: () => 'a',
      list_open_browsers: () => [{ profileId: 'a', headless: false }],
      close_profile_browser: () => Promise.reject('Flow vẫn đang chạy trên trình duyệt này'),
    });
    const shop = useShellStore.getState().profiles[0];
    const opening = openBrowser(shop);
    expect(useBrowsersStore.getState().openingId).toBe('a');
    await opening;
    const shell = useShellStore.getState();
    expect(useBrowsersStore.getState().openingId).toBeNull();
    expect(shell.activeProfileId).toBe('a');
    expect(shell.workerStatus?.message).toBe('Profile opened in browser.');
    expect([...shell.openBrowserProfileIds]).toEqual(['a']);
    await closeBrowser(shop);
    expect([...useShellStore.getState().openBrowserProfileIds]).toEqual(['a']);
    expect(errorToasts()).toEqual(['Flow vẫn đang chạy trên trình duyệt này']);
    expect(called('list_open_browsers').length).toBe(2);
  });

  it('deletes a profile, clears it as the active one and closes the confirmation', async () => {
    install({ delete_profile: () => null });
    useShellStore.setState({ activeProfileId: 'a' });
    useBrowsersStore.getState().set({ deleting: { id: 'a', name: 'Shop' } });
    await deleteProfile('a', ['a', 'b']);
    expect(useShellStore.getState().profiles.map((row) => row.id)).toEqual(['b']);
    expect(useShellStore.getState().activeProfileId).toBeNull();
    expect(useBrowsersStore.getState().deleting).toBeNull();
    expect(useBrowsersStore.getState().focusAfterDelete).toEqual({ row: 'b' });
  });

  it('asks no focus for a neighbour when the delete fails: the row and its menu button stay', async () => {
    install({ delete_profile: () => Promise.reject('Hồ sơ đang mở') });
    useBrowsersStore.getState().set({ deleting: { id: 'a', name: 'Shop' }, focusAfterDelete: null });
    await deleteProfile('a', ['a', 'b']);
    expect(useShellStore.getState().profiles.map((row) => row.id)).toEqual(['a', 'b']);
    expect(useBrowsersStore.getState().focusAfterDelete).toBeNull();
  });

  it('creates a profile, appends it and resets the pending values; a failure keeps the dialog', async () => {
    let fail = true;
    install({ create_profile: (args) => (fail ? Promise.reject('Tên đã có') : { id: 'c', name: args.name }) });
    useEngineStore.setState({ configs: {} });
    useBrowsersStore.getState().set({ createOpen: true });
    useBrowsersStore.getState().updatePending({ name: ' New ', proxyId: 'p1' });
    await createProfile();
    expect(useBrowsersStore.getState()).toMatchObject({ createOpen: true, creating: false });
    expect(errorToasts()).toEqual(['Tên đã có']);
    fail = false;
    await createProfile();
    expect(called('create_profile')[1]).toEqual({
      name: 'New',
      proxy: null,
      proxyId: 'p1',
      browserType: 'cloak',
      remoteApiUrl: null,
      remoteProfileId: null,
      locale: 'en-US',
    });
    expect(useShellStore.getState().profiles.map((row) => row.id)).toEqual(['a', 'b', 'c']);
    expect(useBrowsersStore.getState()).toMatchObject({ createOpen: false, pending: EMPTY_PENDING_PROFILE });
  });
});
