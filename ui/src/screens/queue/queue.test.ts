import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../../bridge';
import { createMemoryTransport, type MemoryCommand, type MemoryTransport } from '../../bridge/memory';
import { normalizeSnapshot, resetShellStore, useShellStore } from '../../shell/store';
import { useToastStore } from '../../shell/toasts';
import type { QueueTaskRecord } from '../../shell/types';
import { EMPTY_TASK_FORM, blockedProfiles, detailLine, formOfTask, logCopyText, profileDisplay, saveRequest, stageLabel, taskProfileIds } from './queueRules';
import { deleteTask, openFirstFailedTask, openTaskForm, requestDetail, retryTask, saveTaskForm, showSessionView, shownTask, startQueueFollowing, useQueueStore } from './queueStore';

const task = (id: string, extra: Partial<QueueTaskRecord> = {}): QueueTaskRecord => ({
  id,
  workflowId: 'wf',
  workflowName: `Flow ${id}`,
  inputText: '',
  status: 'queued',
  ...extra,
});

describe('queue task rules', () => {
  it('gathers profile ids from the list and the single id, trimmed and without repeats', () => {
    expect(taskProfileIds(task('t', { profileIds: [' a ', '', 'b', 'a'], profileId: 'b' }))).toEqual(['a', 'b']);
    expect(taskProfileIds(task('t', { profileId: ' c ' }))).toEqual(['c']);
  });

  it.each<[Partial<QueueTaskRecord>, string]>([
    [{}, 'Active profile at runtime'],
    [{ profileIds: ['a', 'b'] }, 'a, b'],
    [{ profileIds: ['a'], profileName: ' Shop ' }, 'Shop'],
    [{ profileIds: ['a', 'b', 'c'], profileNames: ['Shop', 'Ads', 'Mail'] }, '3 profiles (Shop, Ads, ...)'],
    [{ profileIds: ['a', 'b', 'c'], profileNames: [' ', ''] }, '3 profiles (a, b, ...)'],
  ])('shows profiles of %j as %s', (extra, text) => expect(profileDisplay(task('t', extra))).toBe(text));

  it('waits for the open browser of a profile, by its name', () => {
    const waiting = task('t', { profileIds: ['a', 'b'], profileNames: ['Shop', 'Ads'] });
    expect(blockedProfiles(waiting, ['b'])).toEqual(['Ads']);
    expect(detailLine(waiting, ['b'])).toBe('Waiting for browser to close: Ads.');
    expect(detailLine(waiting, [])).toBe('Waiting in queue.');
    expect(detailLine({ ...waiting, detail: 'Đang chạy bước 2' }, ['b'])).toBe('Đang chạy bước 2');
    expect(detailLine({ ...waiting, error: 'Hỏng', detail: 'x' }, ['b'])).toBe('Hỏng');
  });

  it.each([
    ['step_3_open_page_start', '[3] open page ▶', 'start'],
    ['step_12_save_ok', '[12] save ✓', 'good'],
    ['step_1_x_error', '[1] x ✗', 'error'],
    ['completed', '✓ completed', 'good'],
    ['failed', '✗ failed', 'error'],
    ['image_output_saved', 'image output saved', 'output'],
    ['queue_started', 'queue started', 'info'],
  ])('labels stage %s', (stage, text, tone) => expect(stageLabel(stage)).toEqual({ text, tone }));

  it('copies one padded line per log entry', () => {
    const text = logCopyText([{ timestamp: 1, level: 'info', stage: 'completed', detail: 'ok' }], () => '10:00:00');
    expect(text).toBe(`10:00:00  ${'completed'.padEnd(32, ' ')}  ok`);
  });

  it('builds the save request, sending a non-numeric login timeout as null', () => {
    const request = saveRequest({ ...EMPTY_TASK_FORM, profileIds: ['p2', 'p1'], manualLoginTimeoutSec: 'abc', styleHint: '  ', saveDir: ' /out ' });
    expect(request).toEqual({
      workflowId: 'browser_automation',
      inputText: '',
      profileId: 'p2',
      profileIds: ['p2', 'p1'],
      styleHint: null,
      manualLoginTimeoutSec: null,
      saveDir: '/out',
      referenceImagePath: null,
      referenceTitleImagePath: null,
      referenceSceneImagePath: null,
      referenceStyleImagePath: null,
    });
    expect(saveRequest({ ...EMPTY_TASK_FORM, manualLoginTimeoutSec: ' 90 ' }).manualLoginTimeoutSec).toBe(90);
    expect(saveRequest({ ...EMPTY_TASK_FORM }).profileId).toBeNull();
  });

  it('fills the form from a task', () => {
    expect(formOfTask(task('t', { profileId: 'a', manualLoginTimeoutSec: 30, referenceImagePath: '/r.png' }))).toMatchObject({
      workflowId: 'wf',
      profileIds: ['a'],
      manualLoginTimeoutSec: '30',
      referenceImagePath: '/r.png',
    });
  });
});

describe('queue selection and commands', () => {
  let transport: MemoryTransport;
  let end: () => void = () => undefined;
  const settle = async () => {
    for (let round = 0; round < 5; round++) await new Promise((resolve) => setTimeout(resolve, 0));
  };
  const errorToasts = () => useToastStore.getState().toasts.filter((toast) => toast.kind === 'error').map((toast) => toast.detail);

  function install(commands: Record<string, MemoryCommand>) {
    transport = createMemoryTransport({ commands });
    setTransport(transport);
  }

  beforeEach(() => {
    resetShellStore();
    useToastStore.setState({ toasts: [] });
    useQueueStore.setState({ detailLoading: false, detailRequest: 0, formOpen: false, editingId: null, saving: false, deleting: null, form: EMPTY_TASK_FORM, sessionView: false });
  });
  afterEach(() => {
    end();
    end = () => undefined;
    setTransport(null);
  });

  it('selects the first task, follows the snapshot and clears on an empty one', async () => {
    install({ get_queue_task_detail: ({ id }) => task(String(id), { logs: [] }) });
    useShellStore.getState().setQueueSnapshot(normalizeSnapshot({ items: [task('a'), task('b')] }));
    end = startQueueFollowing();
    await settle();
    expect(useShellStore.getState().selectedQueueTaskId).toBe('a');
    expect(useShellStore.getState().queueTaskDetail?.logs).toEqual([]);
    useShellStore.getState().setQueueSnapshot(normalizeSnapshot({ items: [task('b')] }));
    await settle();
    expect(useShellStore.getState().selectedQueueTaskId).toBe('b');
    useShellStore.getState().setQueueSnapshot(normalizeSnapshot({ items: [] }));
    expect(useShellStore.getState()).toMatchObject({ selectedQueueTaskId: null, queueTaskDetail: null });
  });

  it('opens the queue page at the first failed task, and keeps the selection when none failed', async () => {
    install({ get_queue_task_detail: ({ id }) => task(String(id), { status: 'error', error: 'Hỏng ở bước 2' }) });
    useShellStore.getState().setQueueSnapshot(normalizeSnapshot({ items: [task('a'), task('b', { status: 'error' }), task('c', { status: 'error' })] }));
    end = startQueueFollowing();
    await settle();
    expect(useShellStore.getState().selectedQueueTaskId).toBe('a');
    openFirstFailedTask();
    await settle();
    expect(useShellStore.getState()).toMatchObject({ activePage: 'queue', selectedQueueTaskId: 'b', queueTaskDetail: { id: 'b', error: 'Hỏng ở bước 2' } });

    useShellStore.getState().openPage('runner');
    useShellStore.getState().setQueueSnapshot(normalizeSnapshot({ items: [task('a'), task('b', { status: 'completed' })] }));
    openFirstFailedTask();
    expect(useShellStore.getState()).toMatchObject({ activePage: 'queue', selectedQueueTaskId: 'b' });
  });

  it('keeps the run page session view after "Deselect" until a task is selected again', async () => {
    install({ get_queue_task_detail: ({ id }) => task(String(id)) });
    useShellStore.getState().setQueueSnapshot(normalizeSnapshot({ items: [task('a'), task('b')] }));
    end = startQueueFollowing();
    showSessionView();
    useShellStore.getState().setQueueSnapshot(normalizeSnapshot({ items: [task('a', { status: 'running' }), task('b')] }));
    expect(useShellStore.getState().selectedQueueTaskId).toBeNull();
    useShellStore.getState().selectQueueTask('b');
    expect(useQueueStore.getState().sessionView).toBe(false);
    // A plain clear of the selection (a second click on the card) is refilled at the next queue change.
    useShellStore.getState().selectQueueTask(null);
    useShellStore.getState().setQueueSnapshot(normalizeSnapshot({ items: [task('a', { status: 'completed' }), task('b')] }));
    expect(useShellStore.getState().selectedQueueTaskId).toBe('a');
    await settle();
  });

  it('drops a detail answer that arrives after another task was selected', async () => {
    const answers: Record<string, (value: QueueTaskRecord) => void> = {};
    install({ get_queue_task_detail: ({ id }) => new Promise((resolve) => (answers[String(id)] = resolve)) });
    useShellStore.getState().selectQueueTask('a');
    const first = requestDetail('a');
    await settle();
    useShellStore.getState().selectQueueTask('b');
    const second = requestDetail('b');
    await settle();
    answers.a(task('a', { detail: 'late' }));
    await first;
    expect(useShellStore.getState().queueTaskDetail).toBeNull();
    expect(useQueueStore.getState().detailLoading).toBe(true);
    answers.b(task('b', { detail: 'fresh' }));
    await second;
    expect(useShellStore.getState().queueTaskDetail?.detail).toBe('fresh');
    expect(useQueueStore.getState().detailLoading).toBe(false);
  });

  it('shows the detail only when it belongs to the selected task, and the listed record with the detail\'s log when that is later', () => {
    const log = [{ timestamp: 1, level: 'info', stage: 'queue_started', detail: '' }];
    const snapshot = { items: [task('a', { detail: 'snapshot', updatedAt: 10, logs: [] })] };
    expect(shownTask({ selectedQueueTaskId: 'a', queueTaskDetail: task('b'), queueSnapshot: snapshot })?.detail).toBe('snapshot');
    expect(shownTask({ selectedQueueTaskId: 'a', queueTaskDetail: task('a', { detail: 'detail', updatedAt: 10 }), queueSnapshot: snapshot })?.detail).toBe('detail');
    expect(shownTask({ selectedQueueTaskId: 'a', queueTaskDetail: task('a', { detail: 'detail', updatedAt: 5, logs: log }), queueSnapshot: snapshot })).toMatchObject({ detail: 'snapshot', logs: log });
    expect(shownTask({ selectedQueueTaskId: 'a', queueTaskDetail: task('a', { detail: 'detail' }), queueSnapshot: { items: [] } })?.detail).toBe('detail');
    expect(shownTask({ selectedQueueTaskId: null, queueTaskDetail: null, queueSnapshot: snapshot })).toBeNull();
  });

  it('reads the detail again, one read at a time, when the snapshot shows the selected task later than its detail', async () => {
    const answers: ((value: QueueTaskRecord) => void)[] = [];
    install({ get_queue_task_detail: () => new Promise((resolve) => answers.push(resolve)) });
    const reads = () => transport.calls.filter((call) => call.cmd === 'get_queue_task_detail').length;
    const entries = (count: number) => Array.from({ length: count }, (_, index) => ({ timestamp: index + 1, level: 'info', stage: `step_${index + 1}_x_ok`, detail: '' }));
    const listed = (extra: Partial<QueueTaskRecord>) => useShellStore.getState().setQueueSnapshot(normalizeSnapshot({ items: [task('a', { logs: [], ...extra }), task('b')] }));
    listed({ status: 'error', updatedAt: 10 });
    end = startQueueFollowing();
    await settle();
    answers.shift()?.(task('a', { status: 'error', updatedAt: 10, logs: entries(2) }));
    await settle();
    expect(reads()).toBe(1);

    // The task runs again: the snapshot says so before any detail does, and the log shown stays meanwhile.
    listed({ status: 'running', updatedAt: 20 });
    expect(reads()).toBe(2);
    expect(shownTask(useShellStore.getState())).toMatchObject({ status: 'running', logs: entries(2) });
    expect(useQueueStore.getState().detailLoading).toBe(false);
    listed({ status: 'running', updatedAt: 30 });
    expect(reads()).toBe(2);
    answers.shift()?.(task('a', { status: 'running', updatedAt: 20, logs: entries(4) }));
    await settle();
    // The snapshot moved on during the read: one more.
    expect(reads()).toBe(3);
    answers.shift()?.(task('a', { status: 'completed', updatedAt: 30, logs: entries(6) }));
    await settle();
    expect(shownTask(useShellStore.getState())).toMatchObject({ status: 'completed', logs: entries(6) });

    // A change of another task reads nothing.
    useShellStore.getState().setQueueSnapshot(normalizeSnapshot({ items: [task('a', { status: 'running', updatedAt: 30, logs: [] }), task('b', { updatedAt: 40 })] }));
    await settle();
    expect(reads()).toBe(3);
  });

  it('keeps a completion shown when the detail answer read while the task ran arrives after it', async () => {
    let answer: (value: QueueTaskRecord) => void = () => undefined;
    install({ get_queue_task_detail: () => new Promise((resolve) => (answer = resolve)) });
    useShellStore.getState().selectQueueTask('a');
    const asked = requestDetail('a');
    await settle();
    // The completion's event, as the shell takes it.
    useShellStore.getState().selectQueueTask('a', task('a', { status: 'completed', updatedAt: 20 }));
    answer(task('a', { status: 'running', updatedAt: 10 }));
    await asked;
    expect(useShellStore.getState().queueTaskDetail?.status).toBe('completed');
    expect(useQueueStore.getState().detailLoading).toBe(false);

    const again = requestDetail('a');
    await settle();
    answer(task('a', { status: 'completed', updatedAt: 20, result: { images: [] } }));
    await again;
    expect(useShellStore.getState().queueTaskDetail?.result).toEqual({ images: [] });
  });

  it('selects the new task after a retry and shows a refusal as an error toast', async () => {
    install({ retry_queue_task: ({ id }) => (id === 'old' ? task('new', { status: 'queued' }) : Promise.reject('Only stopped or failed tasks can be retried.')) });
    useShellStore.getState().selectQueueTask('old');
    await retryTask('old');
    expect(useShellStore.getState().selectedQueueTaskId).toBe('new');
    expect(useShellStore.getState().workerStatus?.message).toBe('Queue task retried.');
    await retryTask('waiting');
    expect(errorToasts()).toEqual(['Only stopped or failed tasks can be retried.']);
    expect(useShellStore.getState().selectedQueueTaskId).toBe('new');
  });

  it('keeps the delete confirmation open on failure and clears the selection on success', async () => {
    let refuse = true;
    install({ delete_queue_task: () => (refuse ? Promise.reject('Không xoá được') : null) });
    const doomed = task('a');
    useShellStore.getState().selectQueueTask('a');
    useQueueStore.getState().set({ deleting: doomed });
    await deleteTask(doomed);
    expect(useQueueStore.getState().deleting).toBe(doomed);
    refuse = false;
    await deleteTask(doomed);
    expect(useQueueStore.getState().deleting).toBeNull();
    expect(useShellStore.getState().selectedQueueTaskId).toBeNull();
    expect(useShellStore.getState().workerStatus?.message).toBe('Queue task deleted.');
  });

  it('edits a task through update_queue_task and keeps the form open when refused', async () => {
    let refuse = true;
    install({ update_queue_task: ({ id }) => (refuse ? Promise.reject('Cannot edit a running task.') : task(String(id), { status: 'queued' })) });
    openTaskForm(task('a', { inputText: 'hello', profileIds: ['p'] }));
    await saveTaskForm();
    expect(useQueueStore.getState()).toMatchObject({ formOpen: true, saving: false, editingId: 'a' });
    refuse = false;
    await saveTaskForm();
    const sent = transport.calls.filter((call) => call.cmd === 'update_queue_task').map((call) => call.args);
    expect(sent[1]).toMatchObject({ id: 'a', request: { inputText: 'hello', profileIds: ['p'], profileId: 'p' } });
    expect(useQueueStore.getState()).toMatchObject({ formOpen: false, editingId: null });
    expect(useShellStore.getState().workerStatus?.message).toBe('Queue task updated.');
  });
});
