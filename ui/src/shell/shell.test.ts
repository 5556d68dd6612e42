import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RELOAD_EVENT, setTransport } from '../bridge';
import { createMemoryTransport, type MemoryTransport } from '../bridge/memory';
import { accountLabel, avatarHue, avatarInitials, stringHash } from './avatar';
import { Mailbox, WINDOW_EVENTS, openStoreFlowMailbox, requestSettingsTab, sendWindowEvent, settingsTabMailbox } from './events';
import { BOTTOM_NAV_ITEMS, MAIN_NAV_ITEMS, badgeText, navCount } from './navigation';
import {
  DEFAULT_PAGE,
  effectiveProfileId,
  openFlowFromSettings,
  queueCounts,
  resetShellStore,
  useShellStore,
} from './store';
import { toast, setToastClock, useToastStore } from './toasts';
import { workerClient } from '../worker/client';
import { ERROR_TOAST_TITLE, startShellLifecycle } from './useShellLifecycle';

// The shell's window events need a window; a bare event target stands in for it.
(globalThis as { window?: EventTarget }).window ??= new EventTarget();

function flush(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

async function settle(): Promise<void> {
  for (let round = 0; round < 10; round += 1) await flush();
}

const PROFILE = { id: 'p1', name: 'Main' };
const PROXY = { id: 'proxy1', name: 'Home', server: 'h:1', protocol: 'http' };

function startupCommands(overrides: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  return {
    get_profile_settings: () => ({ effectiveOutputDir: '/out' }),
    list_library_items: () => [{ path: '/out/a.png', fileName: 'a.png', mediaType: 'image' }],
    list_profiles: () => [PROFILE],
    get_active_profile_id: () => 'p1',
    get_profiles_base_dir: () => '/profiles',
    get_headless_mode: () => true,
    get_auto_start_enabled: () => false,
    list_proxies: () => [PROXY],
    list_workflows: () => [],
    get_rest_api_info: () => ({ running: false }),
    get_queue_snapshot: () => ({ items: [{ id: 'q1', status: 'running' }], openBrowserProfileIds: [] }),
    list_flow_files: () => [{ id: 'f1', title: 'Flow' }],
    list_open_browsers: () => [{ profileId: 'p1' }],
    'plugin:app|version': () => '1.2.3',
    set_active_profile: () => null,
    ...overrides,
  };
}

let transport: MemoryTransport;
let stop: (() => void) | null = null;

beforeEach(() => {
  resetShellStore();
  useToastStore.setState({ toasts: [] });
  setToastClock(() => Date.now());
});

afterEach(() => {
  stop?.();
  stop = null;
  setTransport(null);
  vi.useRealTimers();
});

function start(commands = startupCommands()): void {
  transport = createMemoryTransport({ commands });
  setTransport(transport);
  stop = startShellLifecycle();
}

describe('start-up', () => {
  it('starts on the Workflows page and fills the shared state', async () => {
    expect(useShellStore.getState().activePage).toBe(DEFAULT_PAGE);
    expect(DEFAULT_PAGE).toBe('runner');
    start();
    await settle();
    const state = useShellStore.getState();
    expect(state.profiles).toEqual([PROFILE]);
    expect(state.proxies).toEqual([PROXY]);
    expect(state.activeProfileId).toBe('p1');
    expect(state.profilesBaseDir).toBe('/profiles');
    expect([state.headless, state.autoStartEnabled]).toEqual([true, false]);
    expect(state.flowFiles).toHaveLength(1);
    expect(state.libraryItems).toHaveLength(1);
    expect(state.appVersion).toBe('1.2.3');
    expect([...state.openBrowserProfileIds]).toEqual(['p1']);
    expect(queueCounts(state.queueSnapshot).running).toBe(1);
    expect(useToastStore.getState().toasts).toEqual([]);
  });

  it('ends the profile sequence at the first failure and shows it as an error toast', async () => {
    start(
      startupCommands({
        get_profiles_base_dir: () => {
          throw new Error('Failed to lock profiles');
        },
      }),
    );
    await settle();
    const called = transport.calls.map((call) => call.cmd);
    expect(called).toContain('get_active_profile_id');
    expect(called).not.toContain('get_headless_mode');
    expect(called).not.toContain('list_proxies');
    const toasts = useToastStore.getState().toasts;
    expect(toasts.map((shown) => [shown.kind, shown.title, shown.detail])).toEqual([
      ['error', ERROR_TOAST_TITLE, 'Failed to lock profiles'],
    ]);
    expect(useShellStore.getState().errorText).toBe('');
  });

  it('turns a flow list that is not a list, or a failed one, into an empty list without a toast', async () => {
    for (const answer of [() => ({ nope: true }), () => Promise.reject('boom')]) {
      resetShellStore();
      useShellStore.setState({ flowFiles: [{ id: 'old', title: 'Old' }] });
      start(startupCommands({ list_flow_files: answer }));
      await settle();
      expect(useShellStore.getState().flowFiles).toEqual([]);
      stop?.();
      stop = null;
    }
    expect(useToastStore.getState().toasts).toEqual([]);
  });
});

describe('events', () => {
  it('replaces the queue snapshot and the selected task detail', async () => {
    start();
    await settle();
    transport.deliver('queue-state-changed', { items: [{ id: 'a', status: 'queued' }, { id: 'b', status: 'error' }] });
    expect(queueCounts(useShellStore.getState().queueSnapshot)).toEqual({ waiting: 1, running: 0, done: 0, failed: 1 });
    useShellStore.getState().selectQueueTask('b');
    transport.deliver('queue-task-detail', { id: 'other', status: 'done' });
    expect(useShellStore.getState().queueTaskDetail).toBeNull();
    transport.deliver('queue-task-detail', { id: 'b', status: 'error', error: 'x' });
    expect(useShellStore.getState().queueTaskDetail).toMatchObject({ id: 'b', error: 'x' });
  });

  it('keeps the later of two records of the selected task, whichever way each came', async () => {
    start();
    await settle();
    const entry = (stage: string, timestamp: number) => ({ timestamp, level: 'info', stage, detail: stage });
    const running = { id: 'b', workflowId: 'wf', workflowName: 'Flow', inputText: '', status: 'running', updatedAt: 10, logs: [entry('running', 10)] };
    const done = { ...running, status: 'completed', updatedAt: 20, logs: [entry('running', 10), entry('completed', 20)] };
    // A reply read after the completion is shown before the event of the run's start arrives.
    useShellStore.getState().selectQueueTask('b', done);
    transport.deliver('queue-task-detail', running);
    expect(useShellStore.getState().queueTaskDetail).toMatchObject({ status: 'completed' });
    // Both changes in one millisecond: the record with more log entries is the later.
    transport.deliver('queue-task-detail', { ...running, updatedAt: 20 });
    expect(useShellStore.getState().queueTaskDetail).toMatchObject({ status: 'completed' });
    transport.deliver('queue-task-detail', { ...done, status: 'error', updatedAt: 30 });
    expect(useShellStore.getState().queueTaskDetail).toMatchObject({ status: 'error' });
  });

  it('reads the queue again when told the events it was owed are lost', async () => {
    let snapshot = { items: [{ id: 'a', status: 'running' }], openBrowserProfileIds: [] };
    start(startupCommands({ get_queue_snapshot: () => snapshot }));
    await settle();
    // The task's end was among what the page lost.
    snapshot = { items: [{ id: 'a', status: 'completed' }], openBrowserProfileIds: [] };
    transport.deliver(RELOAD_EVENT, null);
    await settle();
    expect(useShellStore.getState().queueSnapshot.items).toMatchObject([{ id: 'a', status: 'completed' }]);
  });

  it('drops a snapshot read while a snapshot event came, and takes one read undisturbed', async () => {
    let answer: (value: unknown) => void = () => undefined;
    start(startupCommands({ get_queue_snapshot: () => new Promise((resolve) => (answer = resolve)) }));
    await settle();
    // The start-up read is answered with the queue as it was before the event.
    transport.deliver('queue-state-changed', { items: [{ id: 'a', status: 'completed' }] });
    answer({ items: [{ id: 'a', status: 'running' }] });
    await settle();
    expect(useShellStore.getState().queueSnapshot.items).toMatchObject([{ status: 'completed' }]);

    const read = useShellStore.getState().loadQueueSnapshot();
    await settle();
    answer({ items: [{ id: 'a', status: 'completed' }, { id: 'c', status: 'queued' }] });
    await read;
    expect(useShellStore.getState().queueSnapshot.items.map((task) => task.id)).toEqual(['a', 'c']);
  });

  it.each([
    ['with a slug', 'my-flow', 1, 'my-flow'],
    ['without a payload', null, 0, undefined],
    ['with an empty slug', '', 0, undefined],
  ])('"zolta-open-store" %s switches to the store', async (_name, payload, events, slug) => {
    start();
    await settle();
    openStoreFlowMailbox.take();
    let sent = 0;
    const listener = () => (sent += 1);
    window.addEventListener(WINDOW_EVENTS.openStoreFlow, listener);
    transport.deliver('zolta-open-store', payload);
    window.removeEventListener(WINDOW_EVENTS.openStoreFlow, listener);
    expect(useShellStore.getState().activePage).toBe('store');
    expect(sent).toBe(events);
    expect(openStoreFlowMailbox.take()).toBe(slug);
  });

  it('asks for the links Zolta was started with once its listeners stand, so the events they send are heard', async () => {
    transport = createMemoryTransport({ commands: startupCommands(), holdRegistrations: true });
    const asked: number[] = [];
    // The application answers the links and routes them: here, a store link.
    transport.setCommand('plugin:deep-link|get_current', () => {
      asked.push(transport.listenerCount('zolta-open-store'));
      transport.deliver('zolta-open-store', 'from-the-link');
      return ['zolta://store/from-the-link'];
    });
    setTransport(transport);
    stop = startShellLifecycle();
    await settle();
    expect(asked).toEqual([]);
    await transport.acceptRegistrations();
    await settle();
    expect(asked).toEqual([1]);
    expect(useShellStore.getState().activePage).toBe('store');
    expect(openStoreFlowMailbox.take()).toBe('from-the-link');
  });

  it('follows the window events of other parts of the interface', async () => {
    let flowLoads = 0;
    start(
      startupCommands({
        list_flow_files: () => {
          flowLoads += 1;
          return [];
        },
      }),
    );
    await settle();
    sendWindowEvent(WINDOW_EVENTS.flowsChanged);
    await settle();
    expect(flowLoads).toBe(2);
    useShellStore.setState({ outsideFlow: { id: 'x' } });
    sendWindowEvent(WINDOW_EVENTS.openFlowToRun, 'f9');
    expect(useShellStore.getState()).toMatchObject({ activePage: 'runner', pendingFlowId: 'f9', outsideFlow: null });
    sendWindowEvent(WINDOW_EVENTS.openStoreTab);
    expect(useShellStore.getState().activePage).toBe('store');
  });

  it('stops following everything once ended', async () => {
    start();
    await settle();
    stop?.();
    stop = null;
    transport.deliver('zolta-open-store', 'x');
    sendWindowEvent(WINDOW_EVENTS.openStoreTab);
    expect(useShellStore.getState().activePage).toBe('runner');
    expect(transport.listenerCount('queue-state-changed')).toBe(0);
  });

  it('makes the single profile of the next run the active one', async () => {
    start();
    await settle();
    const activations = () => transport.calls.filter((call) => call.cmd === 'set_active_profile').map((call) => call.args);
    const before = activations().length;
    useShellStore.getState().setRunSelectedProfileIds(['p2']);
    useShellStore.getState().setRunSelectedProfileIds(['p2', 'p3']);
    await settle();
    // Two ticked profiles fall back to the active profile p1.
    expect(activations().slice(before)).toEqual([{ id: 'p2' }, { id: 'p1' }]);
    expect(effectiveProfileId({ runSelectedProfileIds: [], activeProfileId: null })).toBeNull();
  });
});

describe('navigation', () => {
  it('lists the main items in order and never shows account in the bottom group', () => {
    expect(MAIN_NAV_ITEMS.map((item) => item.key)).toEqual([
      'dashboard',
      'runner',
      'execution',
      'queue',
      'library',
      'profiles',
      'proxies',
      'store',
    ]);
    expect(BOTTOM_NAV_ITEMS.map((item) => item.key)).toEqual(['settings']);
  });

  it.each([
    [0, null],
    [-3, null],
    [1, '1'],
    [99, '99'],
    [100, '99+'],
    [150, '99+'],
  ])('a count of %i shows the badge %s', (count, expected) => {
    expect(badgeText(count)).toBe(expected);
  });

  it('counts running tasks on Runs, updates on the store, waiting and running on the queue', () => {
    const counts = { waiting: 2, running: 3, done: 4, failed: 1 };
    expect(['execution', 'store', 'queue', 'dashboard'].map((key) => navCount(key as never, counts, 7))).toEqual([
      3, 7, 5, 0,
    ]);
  });

  it('resets the Runs screen and the flow list on their navigation clicks', () => {
    const shell = useShellStore.getState();
    shell.openRuns('f1', 'r1');
    expect(useShellStore.getState()).toMatchObject({ activePage: 'execution', runsInitialFlowId: 'f1', runsRemount: 0 });
    shell.navigate('execution');
    expect(useShellStore.getState()).toMatchObject({ runsInitialFlowId: null, runsInitialRunId: null, runsRemount: 1 });
    shell.navigate('runner');
    shell.navigate('settings');
    expect(useShellStore.getState()).toMatchObject({ activePage: 'settings', workflowsListReset: 1, runsRemount: 1 });
  });

  it('keeps the later of two settings-tab requests until Settings takes it', () => {
    let events = 0;
    const listener = () => (events += 1);
    window.addEventListener(WINDOW_EVENTS.settingsTab, listener);
    requestSettingsTab('about');
    requestSettingsTab('mcp');
    window.removeEventListener(WINDOW_EVENTS.settingsTab, listener);
    expect(events).toBe(2);
    expect(settingsTabMailbox.take()).toBe('mcp');
    expect(settingsTabMailbox.take()).toBeUndefined();
    const box = new Mailbox<number>();
    expect(box.holdsValue).toBe(false);
    box.put(0);
    expect(box.holdsValue).toBe(true);
  });
});

describe('the worker status message', () => {
  // Answers `worker_status` calls one by one, in the order the test releases them.
  const heldStatus = () => {
    const pending: ((status: unknown) => void)[] = [];
    transport = createMemoryTransport({ commands: { worker_status: () => new Promise((resolve) => pending.push(resolve)) } });
    setTransport(transport);
    return pending;
  };

  it('keeps a message set after a status request whose answer comes later', async () => {
    const pending = heldStatus();
    const asked = useShellStore.getState().checkWorkerStatus();
    useShellStore.getState().setWorkerStatus({ ok: true, message: 'Queued 5 prompts…' });
    pending[0]({ ok: true, message: 'Worker ready' });
    // The caller still hears the worker's answer; only the shown message stays the newer one.
    expect(await asked).toEqual({ ok: true, message: 'Worker ready' });
    expect(useShellStore.getState().workerStatus).toEqual({ ok: true, message: 'Queued 5 prompts…' });
  });

  it('takes the answer of the latest request, whichever answer comes last', async () => {
    const pending = heldStatus();
    const first = useShellStore.getState().checkWorkerStatus();
    const second = useShellStore.getState().checkWorkerStatus();
    pending[1]({ ok: false, message: 'Worker stopped' });
    await second;
    pending[0]({ ok: true, message: 'Worker ready' });
    await first;
    expect(useShellStore.getState().workerStatus).toEqual({ ok: false, message: 'Worker stopped' });
    // With nothing newer, an answer is shown, a failure as no status.
    transport.setCommand('worker_status', () => Promise.reject('down'));
    expect(await useShellStore.getState().checkWorkerStatus()).toBeNull();
    expect(useShellStore.getState().workerStatus).toBeNull();
  });
});

describe('opening a flow from Settings', () => {
  it('hands the flow read from the worker to the Workflows screen', async () => {
    const asked: string[] = [];
    useShellStore.getState().openPage('settings');
    await openFlowFromSettings('a b/c', async (flowId) => {
      asked.push(flowId);
      return { id: 'a b/c' };
    });
    expect(asked).toEqual(['a b/c']);
    expect(useShellStore.getState()).toMatchObject({ activePage: 'runner', outsideFlow: { id: 'a b/c' } });
  });

  it('still switches to Workflows when the read fails, leaving the outside flow', async () => {
    useShellStore.setState({ outsideFlow: { id: 'kept' }, activePage: 'settings' });
    await openFlowFromSettings('x', async () => {
      throw 'Worker /runner/flows/x HTTP 404: not found';
    });
    expect(useShellStore.getState()).toMatchObject({ activePage: 'runner', outsideFlow: { id: 'kept' } });
  });

  it("reads from the application's worker, wherever it listens, with the flow id as one path segment", async () => {
    const urls: string[] = [];
    setTransport(
      createMemoryTransport({
        commands: { get_worker_base_url: () => 'http://127.0.0.1:40123', get_worker_token: () => 'secret' },
      }),
    );
    workerClient.dropBaseUrl();
    vi.stubGlobal('fetch', async (url: string) => {
      urls.push(url);
      return new Response(JSON.stringify({ id: 'a b/c' }), { status: 200 });
    });
    try {
      await openFlowFromSettings('a b/c');
    } finally {
      vi.unstubAllGlobals();
      workerClient.dropBaseUrl();
    }
    expect(urls).toEqual(['http://127.0.0.1:40123/runner/flows/a%20b%2Fc']);
    expect(useShellStore.getState().outsideFlow).toEqual({ id: 'a b/c' });
  });
});

describe('toasts', () => {
  it('drops the same toast within four seconds and keeps the last four', () => {
    let now = 1_000;
    setToastClock(() => now);
    toast.error('A', 'x');
    now += 3_999;
    expect(toast.error('A', 'x')).toBeNull();
    now += 1;
    expect(toast.error('A', 'x')).not.toBeNull();
    expect(useToastStore.getState().toasts).toHaveLength(2);
    useToastStore.setState({ toasts: [] });
    ['1', '2', '3', '4', '5'].forEach((title) => toast.error(title));
    expect(useToastStore.getState().toasts.map((shown) => shown.title)).toEqual(['2', '3', '4', '5']);
  });

  it('a toast differing only in kind or detail is not a duplicate', () => {
    setToastClock(() => 5);
    toast.info('T', 'a');
    toast.ok('T', 'a');
    toast.ok('T', 'b');
    expect(useToastStore.getState().toasts).toHaveLength(3);
  });

  it('closes ok and info toasts on their own, error toasts only by hand', () => {
    vi.useFakeTimers();
    toast.ok('ok');
    toast.info('info');
    toast.error('error');
    vi.advanceTimersByTime(3_200);
    expect(useToastStore.getState().toasts.map((shown) => shown.kind)).toEqual(['info', 'error']);
    vi.advanceTimersByTime(1_300);
    expect(useToastStore.getState().toasts.map((shown) => shown.kind)).toEqual(['error']);
    vi.advanceTimersByTime(60_000);
    const [left] = useToastStore.getState().toasts;
    useToastStore.getState().dismiss(left.id);
    expect(useToastStore.getState().toasts).toEqual([]);
  });
});

describe('account avatar', () => {
  it('hashes like a 32-bit signed string hash', () => {
    expect(stringHash('')).toBe(0);
    expect(stringHash('a')).toBe(97);
    // Overflows wrap to 32 bits.
    expect(stringHash('hello world, this is long')).toBe(
      [...'hello world, this is long'].reduce((hash, ch) => (hash * 31 + ch.charCodeAt(0)) | 0, 0),
    );
  });

  it.each([
    [{ id: 'u1', email: 'a@b.c', name: 'nguyễn văn an' }, 'NA'],
    [{ id: 'u1', email: 'a@b.c', name: 'Linh' }, 'L'],
    [{ id: 'u1', email: 'zed@b.c', name: '' }, 'Z'],
    [{ id: 'u1', email: '', name: null }, '?'],
  ])('initials of %j are %s', (profile, expected) => {
    expect(avatarInitials(profile)).toBe(expected);
  });

  it('takes its hue from the id, or the e-mail without one', () => {
    expect(avatarHue({ id: 'abc', email: 'x@y' })).toBe(Math.abs(stringHash('abc')) % 360);
    expect(avatarHue({ id: '', email: 'x@y' })).toBe(Math.abs(stringHash('x@y')) % 360);
    expect(accountLabel({ name: '  ', email: 'x@y' })).toBe('x@y');
  });
});
