import { afterEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../bridge';
import { createMemoryTransport } from '../../bridge/memory';
import { CATALOGUES, translateIn } from '../../i18n';
import { reviewIntro, summaryLines } from './ReviewDialog';
import { isLocked, reviewRequestText, useTrustStore } from './trust';

const t = (key: string, params?: Record<string, unknown>) => (params ? `${key} ${JSON.stringify(params)}` : key);

describe('flow trust', () => {
  afterEach(() => {
    setTransport(null);
    vi.restoreAllMocks();
  });

  // The flows list shows why the trust map could not be read, and stops showing it once it is read again.
  it('keeps why the trust map could not be read until it is read again', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const unreadable = 'Không đọc được sổ tin cậy "/data/flow-trust.json": Not a regular file';
    let answer: () => unknown = () => {
      throw unreadable;
    };
    setTransport(createMemoryTransport({ commands: { get_flow_trust: () => answer() } }));
    await useTrustStore.getState().refresh();
    expect(useTrustStore.getState().error).toBe(unreadable);

    answer = () => ({ f1: { state: 'untrusted' } });
    await useTrustStore.getState().refresh();
    expect(useTrustStore.getState().error).toBeNull();
    expect(useTrustStore.getState().map).toEqual({ f1: { state: 'untrusted' } });
  });

  it.each([
    [undefined, false],
    [{ state: 'approved' }, false],
    [{ state: 'approved', modified: true }, true],
    [{ state: 'untrusted' }, true],
  ])('locked %j', (view, locked) => expect(isLocked(view)).toBe(locked));

  it.each([
    [{ state: 'approved', modified: true, source: 'import' }, null, 'flowTrust.dialog.introModified', null],
    [{ state: 'untrusted', source: 'import' }, { trust: { source: 'store_new' } }, 'flowTrust.dialog.introStoreNew', 'flowTrust.dialog.source.store_new'],
    [{ state: 'untrusted', source: 'mcp' }, {}, 'flowTrust.dialog.introAgent', 'flowTrust.dialog.source.mcp'],
    [{ state: 'untrusted', source: 'rest' }, { name: 'Đăng bài' }, 'flowTrust.dialog.introUntrusted', 'flowTrust.dialog.source.rest'],
  ])('intro for %j', (view, summary, intro, sourceLine) => {
    const shown = reviewIntro('f1', summary, view, t);
    expect(shown.intro.startsWith(intro)).toBe(true);
    expect(shown.sourceLine).toBe(sourceLine);
  });

  it('lists only the sites heading and the nothing-notable line for a quiet flow', () => {
    expect(summaryLines({}, t).map((line) => line.text)).toEqual(['flowTrust.dialog.sites', 'flowTrust.dialog.noSites', 'flowTrust.dialog.nothing']);
    const busy = summaryLines({ sites: [{ host: 'x.com' }], js: { count: 2 }, files: { writes: [1, 2, 3] }, sec_warnings: ['A', 'B'] }, t).map((line) => line.text);
    expect(busy).toEqual([
      'flowTrust.dialog.sites',
      'x.com',
      'flowTrust.dialog.js {"count":2}',
      'flowTrust.dialog.filesWrites {"count":3}',
      'flowTrust.dialog.warnings {"list":"A, B"}',
    ]);
  });

  it('warns of each account-security page the worker names, so such a flow is never called quiet', () => {
    const vi = (key: string, params?: Record<string, unknown>) => translateIn(CATALOGUES, 'vi', key, params);
    const lines = summaryLines(
      {
        sites: [{ host: 'myaccount.google.com' }],
        sensitive_hits: [
          { node_id: 'a', url: 'https://myaccount.google.com/signinoptions/password', group: 'password' },
          { node_id: 'b', url: 'https://myaccount.google.com/device-activity', group: 'devices' },
        ],
      },
      vi,
    );
    expect(lines.filter((line) => line.warning).map((line) => line.text)).toEqual([
      'Chạm trang bảo mật tài khoản: https://myaccount.google.com/signinoptions/password (nhóm password). Flow sẽ bị dừng ở đây trừ khi bạn thêm ngoại lệ.',
      'Chạm trang bảo mật tài khoản: https://myaccount.google.com/device-activity (nhóm devices). Flow sẽ bị dừng ở đây trừ khi bạn thêm ngoại lệ.',
    ]);
    expect(lines.map((line) => line.text)).not.toContain(vi('flowTrust.dialog.nothing'));
    const onlyHit = summaryLines({ sensitive_hits: [{ url: 'https://iforgot.apple.com/', group: 'recovery' }] }, t).map((line) => line.text);
    expect(onlyHit).not.toContain('flowTrust.dialog.nothing');
  });

  it('puts the flow id and the one-time code into the six-line request', () => {
    const lines = reviewRequestText('my-flow', '123456').split('\n');
    expect(lines).toHaveLength(6);
    for (const index of [0, 1, 4]) expect(lines[index]).toContain('"my-flow"');
    expect(lines[4]).toContain('"123456"');
  });
});
