import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { RELOAD_EVENT, setTransport } from '../../bridge';
import { createMemoryTransport, type MemoryTransport } from '../../bridge/memory';
import { filtersText, joinPath, sizeText } from './FilePicker';
import {
  BACKGROUND_PERMISSION_DELAY_MS,
  CLOSED_EVENT,
  PAGE_ID,
  REQUEST_EVENT,
  answerShown,
  resetPageRequests,
  setPageMeans,
  startPageRequests,
  usePageRequests,
  type BrowserPermission,
  type PageMeans,
} from './pageRequests';

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

// The browser as a test sets it up: the notices' permission, what the person did, and what was shown.
function fakeBrowser(permission: BrowserPermission | null) {
  const shown: { title: string; options?: { body?: string; tag?: string } }[] = [];
  const browser = {
    permission,
    asked: 0,
    answerToPrompt: 'granted' as BrowserPermission,
    active: false,
    hidden: false,
    waited: [] as number[],
    tabs: [] as string[],
    shown,
  };
  class FakeNotification {
    static get permission() {
      return browser.permission as BrowserPermission;
    }
    static async requestPermission() {
      browser.asked += 1;
      browser.permission = browser.answerToPrompt;
      return browser.answerToPrompt;
    }
    constructor(title: string, options?: { body?: string; tag?: string }) {
      shown.push({ title, options });
    }
  }
  const means: PageMeans = {
    notifications: () => (browser.permission === null ? null : FakeNotification),
    personActive: () => browser.active,
    openTab: (url) => browser.tabs.push(url),
    hidden: () => browser.hidden,
    wait: async (ms) => {
      browser.waited.push(ms);
    },
  };
  return { browser, means };
}

let transport: MemoryTransport;
let stop: () => void;
// Whether the application accepts the next answers (false: another page answered first).
let accepting: boolean;

const answers = () => transport.calls.filter((call) => call.cmd === 'answer_page_request').map((call) => call.args);
const shownIds = () => usePageRequests.getState().shown.map((entry) => entry.request.id);

async function startWith(permission: BrowserPermission | null, openRequests: unknown[] = []) {
  const fake = fakeBrowser(permission);
  setPageMeans(fake.means);
  transport = createMemoryTransport({
    commands: {
      answer_page_request: () => ({ accepted: accepting }),
      list_page_requests: () => openRequests,
    },
  });
  setTransport(transport);
  stop = startPageRequests();
  await settle();
  return fake.browser;
}

async function request(id: string, kind: string, params: Record<string, unknown> = {}) {
  transport.deliver(REQUEST_EVENT, { id, kind, params });
  await settle();
}

beforeEach(() => {
  resetPageRequests();
  accepting = true;
});

afterEach(() => {
  stop();
  setTransport(null);
  setPageMeans(null);
});

describe('requests a person answers', () => {
  it('stay shown until answered, once each, and close on any page\'s answer', async () => {
    await startWith('granted');
    await request('pr-1', 'message', { message: 'Đổi proxy?', okLabel: 'Đổi', cancelLabel: 'Huỷ' });
    await request('pr-1', 'message', { message: 'again' });
    await request('pr-2', 'open', { directory: true });
    await request('pr-3', 'save', {});
    expect(shownIds()).toEqual(['pr-1', 'pr-2', 'pr-3']);
    expect(answers()).toEqual([]);

    await answerShown('pr-1', { value: 'Đổi' });
    expect(answers()).toEqual([{ id: 'pr-1', page: PAGE_ID, value: 'Đổi' }]);
    expect(shownIds()).toEqual(['pr-2', 'pr-3']);

    // Another page's answer, a timeout or a departure all close the dialog here too.
    transport.deliver(CLOSED_EVENT, { id: 'pr-2', page: 'another-page' });
    transport.deliver(CLOSED_EVENT, { id: 'pr-3', page: null });
    expect(shownIds()).toEqual([]);
  });

  it('stay open when the application refuses the answer', async () => {
    await startWith('granted');
    transport.setCommand('answer_page_request', () => {
      throw 'Không phải thư mục: "/tmp/a.json"';
    });
    await request('pr-1', 'open', { directory: true });
    await expect(answerShown('pr-1', { value: ['/tmp/a.json'] })).rejects.toBe('Không phải thư mục: "/tmp/a.json"');
    expect(shownIds()).toEqual(['pr-1']);
  });

  it('waiting before the page listened are taken up when it starts', async () => {
    await startWith('granted', [
      { id: 'pr-7', kind: 'save', params: { fileName: 'flow.json' } },
      { id: 'pr-8', kind: 'notice', params: { title: 'Xong' } },
    ]);
    expect(shownIds()).toEqual(['pr-7']);
    expect(answers()).toEqual([{ id: 'pr-8', page: PAGE_ID, value: null }]);
  });

  it('are taken up again when the page lost events, and those closed meanwhile are put away', async () => {
    let open: unknown[] = [{ id: 'pr-1', kind: 'message', params: { message: 'Cũ' } }];
    await startWith('granted');
    transport.setCommand('list_page_requests', () => open);
    await request('pr-1', 'message', { message: 'Cũ' });
    await request('pr-2', 'open', { directory: true });
    expect(shownIds()).toEqual(['pr-1', 'pr-2']);
    // While the page was away pr-1 was answered elsewhere and pr-3 was asked; the words of both are lost.
    open = [
      { id: 'pr-2', kind: 'open', params: { directory: true } },
      { id: 'pr-3', kind: 'message', params: { message: 'Mới' } },
    ];
    transport.deliver(RELOAD_EVENT, null);
    await settle();
    expect(shownIds()).toEqual(['pr-2', 'pr-3']);
  });

  it('that arrive while the list of open ones is on its way stay shown', async () => {
    // The page starts, or lost events, and asks for the open requests; the application's answer was made before
    // pr-5 was asked, and reaches the page after pr-5 itself. pr-4, shown before the list was asked for and not
    // in it, was closed meanwhile.
    for (const when of ['start', 'reload']) {
      resetPageRequests();
      let answerList: (open: unknown[]) => void = () => {};
      await startWith('granted');
      transport.setCommand('list_page_requests', () => new Promise<unknown[]>((resolve) => (answerList = resolve)));
      await request('pr-4', 'message', { message: 'Đã đóng' });
      if (when === 'start') {
        stop();
        stop = startPageRequests();
      } else {
        transport.deliver(RELOAD_EVENT, null);
      }
      await settle();
      await request('pr-5', 'message', { message: 'Cho phép?' });
      answerList([]);
      await settle();
      expect(shownIds(), when).toEqual(['pr-5']);
      stop();
    }
  });
});

describe('folder and link cards', () => {
  it('are answered as soon as shown and kept only by the page whose answer won', async () => {
    await startWith('granted');
    await request('pr-1', 'show-path', { path: '/srv/out', action: 'open' });
    expect(answers()).toEqual([{ id: 'pr-1', page: PAGE_ID, value: null }]);
    transport.deliver(CLOSED_EVENT, { id: 'pr-1', page: PAGE_ID });
    expect(shownIds()).toEqual(['pr-1']);

    await request('pr-2', 'show-path', { path: '/srv/out/a.png', action: 'reveal' });
    transport.deliver(CLOSED_EVENT, { id: 'pr-2', page: 'another-page' });
    expect(shownIds()).toEqual(['pr-1']);

    accepting = false;
    await request('pr-3', 'show-path', { path: '/srv' });
    expect(shownIds()).toEqual(['pr-1']);
  });

  it('open a link in a new tab right after the person acted, and as a card otherwise', async () => {
    const browser = await startWith('granted');
    browser.active = true;
    await request('pr-1', 'open-url', { url: 'http://127.0.0.1:3890/api/docs' });
    expect(browser.tabs).toEqual(['http://127.0.0.1:3890/api/docs']);
    expect(shownIds()).toEqual([]);

    // Another page answered first: it opened the tab, this one must not.
    accepting = false;
    await request('pr-2', 'open-url', { url: 'https://example.com/terms' });
    expect(browser.tabs).toHaveLength(1);

    accepting = true;
    browser.active = false;
    await request('pr-3', 'open-url', { url: 'https://example.com/privacy' });
    browser.active = true;
    await request('pr-4', 'open-url', { url: 'ms-settings:notifications' });
    expect(browser.tabs).toHaveLength(1);
    expect(shownIds()).toEqual(['pr-3', 'pr-4']);
    expect(answers().map((args) => args.id)).toEqual(['pr-1', 'pr-2', 'pr-3', 'pr-4']);
  });
});

describe('files the application would open with their application', () => {
  it('open in a new tab through the asset route when the page may read them and the person just acted, and show their path otherwise', async () => {
    const browser = await startWith('granted');
    browser.active = true;
    await request('pr-1', 'open-file', { path: '/srv/out/2026-01-05/a b.png', viewable: true });
    expect(browser.tabs).toEqual(['/__bridge/asset?path=%2Fsrv%2Fout%2F2026-01-05%2Fa%20b.png']);
    expect(shownIds()).toEqual([]);

    // Another page answered first: it opened the tab, this one must not.
    accepting = false;
    await request('pr-2', 'open-file', { path: '/srv/out/clip.mp4', viewable: true });
    expect(browser.tabs).toHaveLength(1);

    accepting = true;
    await request('pr-3', 'open-file', { path: '/srv/out/report.pdf', viewable: false });
    browser.active = false;
    await request('pr-4', 'open-file', { path: '/srv/out/clip.mp4', viewable: true });
    expect(browser.tabs).toHaveLength(1);
    expect(shownIds()).toEqual(['pr-3', 'pr-4']);
    expect(answers().map((args) => [args.id, args.value])).toEqual([
      ['pr-1', null],
      ['pr-2', null],
      ['pr-3', null],
      ['pr-4', null],
    ]);
  });
});

describe('notices', () => {
  it('show through the browser under the request\'s tag, or say why they cannot', async () => {
    const browser = await startWith('granted');
    await request('pr-1', 'notice', { title: 'Flow chạy xong', body: 'Mất 25 giây' });
    expect(browser.shown).toEqual([{ title: 'Flow chạy xong', options: { body: 'Mất 25 giây', tag: 'pr-1' } }]);
    expect(answers()).toEqual([{ id: 'pr-1', page: PAGE_ID, value: null }]);

    browser.permission = 'denied';
    await request('pr-2', 'notice', { title: 'Xong' });
    browser.permission = null;
    await request('pr-3', 'notice', { title: 'Xong' });
    expect(browser.shown).toHaveLength(1);
    expect(answers().slice(1).map((args) => [args.id, typeof args.error])).toEqual([
      ['pr-2', 'string'],
      ['pr-3', 'string'],
    ]);
  });

  it('report the browser\'s permission and ask the person only from a page in front', async () => {
    const browser = await startWith('default');
    await request('pr-1', 'notification-permission', { request: false });
    expect(browser.asked).toBe(0);
    await request('pr-2', 'notification-permission', { request: true });
    expect(browser.asked).toBe(1);

    browser.hidden = true;
    browser.permission = 'default';
    await request('pr-3', 'notification-permission', { request: true });
    expect(browser.asked).toBe(1);
    expect(browser.waited).toEqual([BACKGROUND_PERMISSION_DELAY_MS]);

    browser.permission = null;
    await request('pr-4', 'notification-permission', { request: false });
    expect(answers().map((args) => [args.id, args.value])).toEqual([
      ['pr-1', 'default'],
      ['pr-2', 'granted'],
      ['pr-3', 'default'],
      ['pr-4', 'denied'],
    ]);
  });
});

describe('the picker\'s texts', () => {
  it('join paths, size files and name the filters', () => {
    expect(joinPath('/', 'home')).toBe('/home');
    expect(joinPath('/home/an', 'flow.json')).toBe('/home/an/flow.json');
    expect([0, 1023, 1024, 15 * 1024 * 1024, null].map(sizeText)).toEqual(['0 B', '1023 B', '1.0 KB', '15 MB', '']);
    expect(filtersText([{ name: 'JSON', extensions: ['json'] }, { name: 'Ảnh', extensions: ['png', 'jpg'] }])).toBe('JSON (.json); Ảnh (.png, .jpg)');
  });
});
