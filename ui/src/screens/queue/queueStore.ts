// The queue's state beside the shell's snapshot and selection: the detail request counter and loading flag,
// the task form, and the task chosen for deletion; with the commands the queue panels send. The selection
// follows the snapshot for the life of the interface, also while the queue page is not shown.
import { create } from 'zustand';
import { errorText, invoke, RELOAD_EVENT } from '../../bridge';
import { addShellEvent, addShellHook, ERROR_TOAST_TITLE } from '../../shell/useShellLifecycle';
import { fetchQueueSnapshot, takeSelectedTaskRecord, useShellStore } from '../../shell/store';
import { toast } from '../../shell/toasts';
import type { QueueTaskRecord } from '../../shell/types';
import { EMPTY_TASK_FORM, formOfTask, isEarlierTaskRecord, saveRequest, type TaskForm } from './queueRules';

export interface QueueState {
  detailLoading: boolean;
  detailRequest: number;
  form: TaskForm;
  editingId: string | null;
  saving: boolean;
  formOpen: boolean;
  deleting: QueueTaskRecord | null;
  // The run page's current form when it has a ready workflow selected, else null (then "Add Task" is off).
  draftFromRunPage: (() => TaskForm) | null;
  // Set by the run page's "Deselect": its session view stays until a task is selected again, instead of
  // giving way to the first task at the next queue change.
  sessionView: boolean;
  set: (change: Partial<Omit<QueueState, 'set'>>) => void;
}

export const useQueueStore = create<QueueState>()((set) => ({
  detailLoading: false,
  detailRequest: 0,
  form: EMPTY_TASK_FORM,
  editingId: null,
  saving: false,
  formOpen: false,
  deleting: null,
  draftFromRunPage: null,
  sessionView: false,
  set: (change) => set(change),
}));

function showError(error: unknown): void {
  toast.error(ERROR_TOAST_TITLE, errorText(error));
}

function setStatusMessage(message: string): void {
  useShellStore.getState().setWorkerStatus({ ok: true, message });
}

// Asks for the selected task's detail; only the latest request's answer is used. A quiet request reads the
// detail again for a task already shown, without the loading lines.
export async function requestDetail(id: string, { quiet = false }: { quiet?: boolean } = {}): Promise<void> {
  const request = useQueueStore.getState().detailRequest + 1;
  useQueueStore.getState().set(quiet ? { detailRequest: request } : { detailRequest: request, detailLoading: true });
  try {
    const detail = await invoke<QueueTaskRecord>('get_queue_task_detail', { id });
    if (useQueueStore.getState().detailRequest !== request) return;
    useQueueStore.getState().set({ detailLoading: false });
    takeSelectedTaskRecord(detail);
  } catch (error) {
    if (useQueueStore.getState().detailRequest !== request) return;
    useQueueStore.getState().set({ detailLoading: false });
    useShellStore.setState({ queueTaskDetail: null });
    showError(error);
  }
}

// The snapshot's records carry no log, and not every change of a task is followed by an event with its detail
// (a waiting reason, a change made by a command): when the snapshot shows the selected task later than the
// detail held, the detail is read again. One read at a time; when the snapshot moved on during it, the check
// runs again once it has answered.
let detailRefresh: Promise<void> | null = null;

export function refreshOutdatedDetail(): void {
  if (detailRefresh) return;
  const shell = useShellStore.getState();
  const id = shell.selectedQueueTaskId;
  const detail = shell.queueTaskDetail;
  if (!id || detail?.id !== id) return;
  const listed = shell.queueSnapshot.items.find((task) => task.id === id);
  if (!listed || !isEarlierTaskRecord(detail, listed)) return;
  const snapshot = shell.queueSnapshot;
  detailRefresh = requestDetail(id, { quiet: true }).finally(() => {
    detailRefresh = null;
    if (useShellStore.getState().queueSnapshot !== snapshot) refreshOutdatedDetail();
  });
}

// Keeps a task selected while the snapshot has tasks, and clears selection and detail when it has none.
export function followSnapshot(): void {
  const shell = useShellStore.getState();
  const items = shell.queueSnapshot.items;
  if (items.length === 0) {
    if (shell.selectedQueueTaskId !== null || shell.queueTaskDetail !== null) shell.selectQueueTask(null, null);
    return;
  }
  const selected = shell.selectedQueueTaskId;
  if (selected === null && useQueueStore.getState().sessionView) return;
  if (selected === null || !items.some((task) => task.id === selected)) shell.selectQueueTask(items[0].id, null);
}

// Opens the queue page at the first failed task, so that a failure counted elsewhere (the Workflows header)
// leads to its log and error; with no failed task the page opens at its usual selection.
export function openFirstFailedTask(): void {
  const shell = useShellStore.getState();
  const failed = shell.queueSnapshot.items.find((task) => task.status === 'error');
  if (failed && failed.id !== shell.selectedQueueTaskId) shell.selectQueueTask(failed.id, null);
  shell.openPage('queue');
}

// The run page's "Deselect": back to the page's session view, which stays while no task is selected.
export function showSessionView(): void {
  useQueueStore.getState().set({ sessionView: true });
  useShellStore.getState().selectQueueTask(null, null);
}

export function startQueueFollowing(): () => void {
  followSnapshot();
  const selected = useShellStore.getState().selectedQueueTaskId;
  if (selected) void requestDetail(selected);
  return useShellStore.subscribe((state, previous) => {
    if (state.queueSnapshot !== previous.queueSnapshot) {
      followSnapshot();
      refreshOutdatedDetail();
    }
    const now = useShellStore.getState();
    if (now.selectedQueueTaskId !== previous.selectedQueueTaskId && now.selectedQueueTaskId) {
      useQueueStore.getState().set({ sessionView: false });
      void requestDetail(now.selectedQueueTaskId);
    }
    // A detail event for the selected task ends its loading.
    if (now.queueTaskDetail !== previous.queueTaskDetail && now.queueTaskDetail?.id === now.selectedQueueTaskId)
      useQueueStore.getState().set({ detailLoading: false });
  });
}

addShellHook(startQueueFollowing);

// When the page lost events, the selected task's detail is read again along with the snapshot (which the shell
// reads again itself).
export function rereadSelectedDetail(): void {
  const id = useShellStore.getState().selectedQueueTaskId;
  if (id) void requestDetail(id, { quiet: true });
}

addShellEvent(RELOAD_EVENT, rereadSelectedDetail);

// The task shown: the detail when it belongs to the selected task, else the snapshot's record. When the
// snapshot's record is the later of the two it gives the task's fields, and the detail, which alone carries
// the log, still gives the log until it is read again.
export function shownTask(state: { selectedQueueTaskId: string | null; queueTaskDetail: QueueTaskRecord | null; queueSnapshot: { items: QueueTaskRecord[] } }): QueueTaskRecord | null {
  const id = state.selectedQueueTaskId;
  if (!id) return null;
  const listed = state.queueSnapshot.items.find((task) => task.id === id) ?? null;
  const detail = state.queueTaskDetail?.id === id ? state.queueTaskDetail : null;
  if (detail && listed && isEarlierTaskRecord(detail, listed)) return { ...listed, logs: detail.logs };
  return detail ?? listed;
}

export async function refreshQueue(): Promise<void> {
  try {
    await fetchQueueSnapshot();
  } catch (error) {
    showError(error);
  }
}

export async function moveTask(id: string, newIndex: number): Promise<void> {
  try {
    await invoke('move_queue_task', { id, newIndex });
  } catch (error) {
    showError(error);
  }
}

export async function stopTask(id: string): Promise<void> {
  try {
    await invoke('stop_queue_task', { id });
    setStatusMessage('Queue stop requested.');
  } catch (error) {
    showError(error);
  }
}

export async function retryTask(id: string): Promise<void> {
  try {
    const task = await invoke<QueueTaskRecord>('retry_queue_task', { id });
    useShellStore.getState().selectQueueTask(task.id, task);
    setStatusMessage('Queue task retried.');
  } catch (error) {
    showError(error);
  }
}

export async function deleteTask(task: QueueTaskRecord): Promise<void> {
  try {
    await invoke('delete_queue_task', { id: task.id });
    setStatusMessage('Queue task deleted.');
    if (useShellStore.getState().selectedQueueTaskId === task.id) useShellStore.getState().selectQueueTask(null, null);
    useQueueStore.getState().set({ deleting: null });
  } catch (error) {
    showError(error);
  }
}

export function openTaskForm(task: QueueTaskRecord | null): void {
  const draft = useQueueStore.getState().draftFromRunPage;
  const form = task ? formOfTask(task) : draft ? draft() : EMPTY_TASK_FORM;
  useQueueStore.getState().set({ form, editingId: task ? task.id : null, formOpen: true });
}

export async function saveTaskForm(): Promise<void> {
  const queue = useQueueStore.getState();
  if (queue.saving) return;
  queue.set({ saving: true });
  const editing = queue.editingId;
  try {
    const request = saveRequest(queue.form);
    const task = editing
      ? await invoke<QueueTaskRecord>('update_queue_task', { id: editing, request })
      : await invoke<QueueTaskRecord>('add_queue_task', { request });
    useShellStore.getState().selectQueueTask(task.id, task);
    setStatusMessage(editing ? 'Queue task updated.' : 'Task added to queue.');
    useQueueStore.getState().set({ formOpen: false, editingId: null });
  } catch (error) {
    showError(error);
  } finally {
    useQueueStore.getState().set({ saving: false });
  }
}
