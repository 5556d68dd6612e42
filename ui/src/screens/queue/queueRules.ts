// The queue page's rules that need no drawing: the task's profiles as ids, names and display text, the
// profiles that block it, the log's stage labels and copied lines, the request built from the form, and which of
// two records of a task is the later.
import type { QueueTaskLogEntry, QueueTaskRecord } from '../../shell/types';

export interface TaskForm {
  workflowId: string;
  inputText: string;
  profileIds: string[];
  styleHint: string;
  manualLoginTimeoutSec: string;
  saveDir: string;
  referenceImagePath: string;
  referenceTitleImagePath: string;
  referenceSceneImagePath: string;
  referenceStyleImagePath: string;
}

export const EMPTY_TASK_FORM: TaskForm = {
  workflowId: 'browser_automation',
  inputText: '',
  profileIds: [],
  styleHint: '',
  manualLoginTimeoutSec: '',
  saveDir: '',
  referenceImagePath: '',
  referenceTitleImagePath: '',
  referenceSceneImagePath: '',
  referenceStyleImagePath: '',
};

// Whether `candidate` is an earlier record of the same task than `current`. A command's reply travels apart
// from the task's events, so a record read before a change can arrive after the event that announced it; every
// change moves `updatedAt` or adds a log entry, which orders two records of one task.
export function isEarlierTaskRecord(candidate: QueueTaskRecord, current: QueueTaskRecord): boolean {
  const candidateTime = candidate.updatedAt ?? 0;
  const currentTime = current.updatedAt ?? 0;
  if (candidateTime !== currentTime) return candidateTime < currentTime;
  return (candidate.logs?.length ?? 0) < (current.logs?.length ?? 0);
}

// Whether the task has a result: one it carries, or one the queue's snapshot left for the task's detail.
export function hasTaskResult(task: QueueTaskRecord): boolean {
  return (task.result !== undefined && task.result !== null) || task.resultByReference === true;
}

// Whether the task's result is still to be read: the snapshot left it out and no detail with it has come yet.
export function awaitsTaskResult(task: QueueTaskRecord): boolean {
  return (task.result === undefined || task.result === null) && task.resultByReference === true;
}

const REFERENCE_FIELDS = ['referenceImagePath', 'referenceTitleImagePath', 'referenceSceneImagePath', 'referenceStyleImagePath'] as const;

const textOf = (value: unknown): string => (typeof value === 'string' ? value : '');
const trimmedOrNull = (value: string): string | null => value.trim() || null;

export function taskProfileIds(task: QueueTaskRecord): string[] {
  const ids = [...(Array.isArray(task.profileIds) ? task.profileIds : []), task.profileId]
    .map((id) => textOf(id).trim())
    .filter((id) => id !== '');
  return [...new Set(ids)];
}

export function taskProfileNames(task: QueueTaskRecord): string[] {
  const names = (Array.isArray(task.profileNames) ? task.profileNames : []).map((name) => textOf(name).trim()).filter((name) => name !== '');
  if (names.length > 0) return names;
  const single = textOf(task.profileName).trim();
  return single ? [single] : [];
}

export function profileDisplay(task: QueueTaskRecord): string {
  const names = taskProfileNames(task);
  const shown = names.length > 0 ? names : taskProfileIds(task);
  if (shown.length === 0) return 'Active profile at runtime';
  if (shown.length <= 2) return shown.join(', ');
  return `${shown.length} profiles (${shown.slice(0, 2).join(', ')}, ...)`;
}

// The task's profiles whose browsers are open, by the name at the same position when there is one.
export function blockedProfiles(task: QueueTaskRecord, openIds: readonly string[]): string[] {
  const ids = taskProfileIds(task);
  const names = taskProfileNames(task);
  const open = new Set(openIds);
  return ids.flatMap((id, index) => (open.has(id) ? [names[index] ?? id] : []));
}

export function detailLine(task: QueueTaskRecord, openIds: readonly string[]): string {
  if (task.error) return task.error;
  if (task.detail) return task.detail;
  const blocked = blockedProfiles(task, openIds);
  if (blocked.length > 0) return `Waiting for browser to close: ${blocked.join(', ')}.`;
  return 'Waiting in queue.';
}

export function cutText(text: string, limit: number): string {
  const characters = Array.from(text);
  return characters.length > limit ? `${characters.slice(0, limit).join('')}...` : text;
}

export function isRunning(task: QueueTaskRecord): boolean {
  return task.status === 'running' || task.status === 'stopping';
}

export type StageTone = 'start' | 'good' | 'error' | 'output' | 'info';

const STEP_STAGE = /^step_(\d+)_(.+)_(start|ok|error)$/;

export function stageLabel(stage: string): { text: string; tone: StageTone } {
  const step = STEP_STAGE.exec(stage);
  if (step) {
    const [, number, name, phase] = step;
    const mark = phase === 'start' ? '▶' : phase === 'ok' ? '✓' : '✗';
    const tone: StageTone = phase === 'start' ? 'start' : phase === 'ok' ? 'good' : 'error';
    return { text: `[${number}] ${name.replace(/_/g, ' ')} ${mark}`, tone };
  }
  if (stage === 'completed') return { text: '✓ completed', tone: 'good' };
  if (stage === 'failed') return { text: '✗ failed', tone: 'error' };
  return { text: stage.replace(/_/g, ' '), tone: stage.includes('output') ? 'output' : 'info' };
}

export function timeText(value: number | null | undefined): string {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) return '-';
  return new Date(value).toLocaleTimeString('vi-VN', { hour12: false });
}

export function logCopyText(logs: readonly QueueTaskLogEntry[], time: (value: number) => string = timeText): string {
  return logs.map((entry) => `${time(entry.timestamp)}  ${String(entry.stage ?? '').padEnd(32, ' ')}  ${entry.detail ?? ''}`).join('\n');
}

// A login timeout that is not a number is sent as null rather than as text the application would refuse.
export function timeoutValue(text: string): number | null {
  const trimmed = text.trim();
  if (!trimmed) return null;
  const value = Number(trimmed);
  return Number.isFinite(value) ? value : null;
}

export function saveRequest(form: TaskForm): Record<string, unknown> {
  const request: Record<string, unknown> = {
    workflowId: form.workflowId,
    inputText: form.inputText,
    profileId: form.profileIds[0] ?? null,
    profileIds: form.profileIds,
    styleHint: trimmedOrNull(form.styleHint),
    manualLoginTimeoutSec: timeoutValue(form.manualLoginTimeoutSec),
    saveDir: trimmedOrNull(form.saveDir),
  };
  for (const field of REFERENCE_FIELDS) request[field] = trimmedOrNull(form[field]);
  return request;
}

export function formOfTask(task: QueueTaskRecord): TaskForm {
  const form: TaskForm = {
    ...EMPTY_TASK_FORM,
    workflowId: textOf(task.workflowId),
    inputText: textOf(task.inputText),
    profileIds: taskProfileIds(task),
    styleHint: textOf(task.styleHint),
    manualLoginTimeoutSec: typeof task.manualLoginTimeoutSec === 'number' ? String(task.manualLoginTimeoutSec) : textOf(task.manualLoginTimeoutSec),
    saveDir: textOf(task.saveDir),
  };
  for (const field of REFERENCE_FIELDS) form[field] = textOf(task[field]);
  return form;
}

export function profileSummary(count: number): string {
  if (count === 0) return 'Use active profile at runtime';
  if (count === 1) return '1 selected profile';
  return `${count} selected profiles`;
}
