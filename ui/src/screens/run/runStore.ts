// The run page's state and what its controls do. The chosen run profiles and the running flag live in the
// shell (the shell derives the effective profile from them and polls the worker while running); everything
// else of the page lives here, for the life of the interface. Runs are added to the task queue; this page never
// runs a workflow itself.
import { create } from 'zustand';
import { dialog, errorText, invoke } from '../../bridge';
import { effectiveProfileId, fetchQueueSnapshot, useShellStore } from '../../shell/store';
import type { QueueTaskRecord, WorkflowDefinition } from '../../shell/types';
import { addShellHook } from '../../shell/useShellLifecycle';
import { awaitsTaskResult, EMPTY_TASK_FORM, type TaskForm } from '../queue/queueRules';
import { useQueueStore } from '../queue/queueStore';
import { clearError, setStatusMessage, showError } from './pageStatus';
import {
  DEFAULT_SERVICE_ID,
  MAX_RUNTIME_LOG,
  buildServices,
  canRun,
  clampLoginWait,
  finishedSessionItems,
  folderToOpen,
  promptEntries,
  promptRequired,
  promptsToQueue,
  referencesOffered,
  resolveService,
  runQueueRequest,
  selectedWorkflowId,
  selectionAfterLoad,
  type RunReferences,
  type Service,
} from './runRules';

export type RunView = 'catalog' | 'detail';
export type ReferenceSlot = keyof RunReferences;

export interface RuntimeEntry {
  timestamp: number;
  stage: string;
  detail: string;
  status: string;
  service?: string | null;
  folder?: string | null;
  prompt?: string | null;
}

// A prompt of the current session, made when prompts are loaded from a file; finished items carry an image.
export interface SessionItem {
  id: string;
  prompt: string;
  status: 'pending' | 'done' | 'error';
  imagePath: string | null;
}

export interface RunState {
  view: RunView;
  selectedServiceId: string;
  prompt: string;
  styleHint: string;
  loginWait: number;
  references: RunReferences;
  promptFilePath: string | null;
  stopRequested: boolean;
  stopping: boolean;
  progress: RuntimeEntry | null;
  runtimeLog: RuntimeEntry[];
  sessionItems: SessionItem[];
  // The queue task this page added last, followed until it ends; its pictures become the session's items.
  sessionTaskId: string | null;
  importing: boolean;
  // The workflow record chosen for deletion, while its confirmation is open.
  deleting: WorkflowDefinition | null;
  preview: SessionItem | null;
  set: (change: Partial<Omit<RunState, 'set'>>) => void;
}

const EMPTY_REFERENCES: RunReferences = { title: '', scene: '', style: '' };

function initialRunState(): Omit<RunState, 'set'> {
  return {
    view: 'catalog',
    selectedServiceId: DEFAULT_SERVICE_ID,
    prompt: '',
    styleHint: '',
    loginWait: 0,
    references: EMPTY_REFERENCES,
    promptFilePath: null,
    stopRequested: false,
    stopping: false,
    progress: null,
    runtimeLog: [],
    sessionItems: [],
    sessionTaskId: null,
    importing: false,
    deleting: null,
    preview: null,
  };
}

export const useRunStore = create<RunState>()((set) => ({
  ...initialRunState(),
  set: (change) => set(change),
}));

// Back to the state at start (for tests).
export function resetRunStore(): void {
  useRunStore.setState(initialRunState());
}

const now = () => Date.now();

// What the page shows, derived from the shell's records and the page's state.
export interface RunDerived {
  services: Service[];
  service: Service | null;
  workflowId: string | null;
  record: WorkflowDefinition | null;
  required: boolean;
  entries: string[];
  referencesOffered: boolean;
  outputDir: string | null;
}

export function deriveRun(
  shell: { workflows: WorkflowDefinition[]; profileSettings: { effectiveOutputDir: string } | null },
  run: Pick<RunState, 'selectedServiceId' | 'prompt'>,
): RunDerived {
  const services = buildServices(shell.workflows);
  const service = resolveService(services, run.selectedServiceId);
  const workflowId = selectedWorkflowId(service);
  const record = service?.source === 'workflow' ? (shell.workflows.find((item) => item.id === service.workflowId) ?? null) : null;
  return {
    services,
    service,
    workflowId,
    record,
    required: promptRequired(service, shell.workflows),
    entries: promptEntries(run.prompt),
    referencesOffered: referencesOffered(workflowId),
    outputDir: shell.profileSettings?.effectiveOutputDir || null,
  };
}

function currentDerived(): RunDerived {
  return deriveRun(useShellStore.getState(), useRunStore.getState());
}

export function addRuntimeEntry(entry: Omit<RuntimeEntry, 'timestamp'>): void {
  const full: RuntimeEntry = { timestamp: now(), ...entry };
  const log = [...useRunStore.getState().runtimeLog, full].slice(-MAX_RUNTIME_LOG);
  useRunStore.getState().set({ runtimeLog: log, progress: full });
}

export function openRunCatalog(): void {
  useRunStore.getState().set({ view: 'catalog' });
  useShellStore.getState().openPage('run');
}

export function openRunDetail(): void {
  useRunStore.getState().set({ view: 'detail' });
  useShellStore.getState().openPage('run');
}

export function selectService(id: string): void {
  useRunStore.getState().set({ selectedServiceId: id, view: 'detail' });
}

export function setPrompt(text: string): void {
  // Typed text is no longer the loaded file's.
  useRunStore.getState().set({ prompt: text, promptFilePath: null });
}

export function setLoginWait(value: number): void {
  useRunStore.getState().set({ loginWait: clampLoginWait(value) });
}

export function toggleRunProfile(id: string): void {
  const shell = useShellStore.getState();
  const chosen = shell.runSelectedProfileIds;
  shell.setRunSelectedProfileIds(chosen.includes(id) ? chosen.filter((item) => item !== id) : [...chosen, id]);
}

// The snapshot is read again after a task was added; the event that follows brings it anyway, so a failure
// here is not reported.
async function reloadSnapshotQuietly(): Promise<void> {
  try {
    await fetchQueueSnapshot();
  } catch {
    // Ignored.
  }
}

export async function submitRun(): Promise<void> {
  const shell = useShellStore.getState();
  const run = useRunStore.getState();
  const derived = currentDerived();
  if (!canRun({ running: shell.runPageRunning, service: derived.service, required: derived.required, entries: derived.entries.length })) return;
  const prompts = promptsToQueue(derived.entries, derived.required);
  if (!prompts) return;

  run.set({ stopRequested: false });
  shell.setRunPageRunning(true);
  clearError();
  const label = derived.service?.label ?? null;
  const promptText = prompts.join(' | ');
  const initEntry: RuntimeEntry = { timestamp: now(), stage: 'init', detail: 'Adding task to queue...', status: 'running', service: label, prompt: promptText };
  run.set({ runtimeLog: [initEntry], progress: initEntry });
  try {
    const request = runQueueRequest({
      workflowId: derived.workflowId,
      serviceId: derived.service?.id ?? null,
      prompts,
      chosenProfileIds: shell.runSelectedProfileIds,
      singleProfileId: effectiveProfileId(shell),
      styleHint: run.styleHint,
      loginWaitSec: run.loginWait,
      outputDir: derived.outputDir,
      references: derived.referencesOffered ? run.references : null,
    });
    const task = await invoke<QueueTaskRecord>('add_queue_task', { request });
    useShellStore.getState().selectQueueTask(task.id, task);
    await reloadSnapshotQuietly();
    setStatusMessage(
      prompts.length > 1 ? `Queued ${prompts.length} prompts. Continue adding the next task.` : 'Task added to queue. Continue adding the next prompt.',
    );
    useRunStore.getState().set({ prompt: '', promptFilePath: null, sessionItems: [], sessionTaskId: task.id });
    followSessionTask();
    addRuntimeEntry({ stage: 'queued', detail: `Queue task ${task.id} created. Ready for the next input.`, status: 'queued', service: label, prompt: promptText });
  } catch (error) {
    setStatusMessage('Failed to add workflow to queue.', false);
    showError(error);
  } finally {
    useShellStore.getState().setRunPageRunning(false);
    useRunStore.getState().set({ stopping: false });
  }
}

// The application offers no command to stop an adding run, so the request is refused and the refusal shown.
export const STOP_COMMAND = 'stop_active_workflow';

export async function stopRun(): Promise<void> {
  const run = useRunStore.getState();
  if (!useShellStore.getState().runPageRunning || run.stopping) return;
  run.set({ stopRequested: true, stopping: true });
  clearError();
  addRuntimeEntry({ stage: 'stopping', detail: 'Stop requested. Waiting for the active step to exit...', status: 'running', service: run.progress?.service ?? null, prompt: run.progress?.prompt ?? null });
  try {
    const answer = await invoke(STOP_COMMAND);
    setStatusMessage(answer === false ? 'Stop requested. Waiting for local cleanup...' : 'Stopping workflow...');
  } catch (error) {
    useRunStore.getState().set({ stopRequested: false, stopping: false });
    showError(error);
  }
}

function firstPath(picked: string | string[] | null): string | null {
  const path = Array.isArray(picked) ? picked[0] : picked;
  return path ? path : null;
}

export async function loadPromptFile(): Promise<void> {
  try {
    const path = firstPath(await dialog.open({ title: 'Select prompt txt file', filters: [{ name: 'Text', extensions: ['txt'] }] }));
    if (!path) return;
    const answer = await invoke<string[]>('load_prompts_from_txt', { filePath: path });
    const prompts = Array.isArray(answer) ? answer.map(String) : [];
    useRunStore.getState().set({
      sessionTaskId: null,
      prompt: prompts.join('\n'),
      promptFilePath: path,
      sessionItems: prompts.map((prompt, index) => ({ id: `item-${index + 1}`, prompt, status: 'pending', imagePath: null })),
    });
    setStatusMessage(`Loaded ${prompts.length} prompts from txt.`);
  } catch (error) {
    showError(error);
  }
}

export const REFERENCE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'webp', 'bmp', 'gif'];

export async function chooseReference(slot: ReferenceSlot): Promise<void> {
  try {
    const path = firstPath(await dialog.open({ title: 'Select reference image', filters: [{ name: 'Images', extensions: REFERENCE_EXTENSIONS }] }));
    if (!path) return;
    useRunStore.getState().set({ references: { ...useRunStore.getState().references, [slot]: path } });
  } catch (error) {
    showError(error);
  }
}

export function clearReference(slot: ReferenceSlot): void {
  useRunStore.getState().set({ references: { ...useRunStore.getState().references, [slot]: '' } });
}

// Opens the folder of an image, or the output folder.
export async function openFolder(imagePath?: string | null): Promise<void> {
  const folder = folderToOpen(imagePath, currentDerived().outputDir);
  if (!folder) {
    showError('No image folder available to open yet.');
    return;
  }
  try {
    await invoke('open_folder_path', { path: folder });
  } catch (error) {
    showError(`Cannot open folder: ${errorText(error)}`);
  }
}

// The queue form's values when a task is added from the queue list: this page's current form.
export function draftTaskForm(): TaskForm {
  const shell = useShellStore.getState();
  const run = useRunStore.getState();
  const derived = currentDerived();
  const references = derived.referencesOffered ? run.references : EMPTY_REFERENCES;
  return {
    ...EMPTY_TASK_FORM,
    workflowId: derived.workflowId ?? EMPTY_TASK_FORM.workflowId,
    inputText: run.prompt,
    profileIds: [...shell.runSelectedProfileIds],
    styleHint: run.styleHint,
    manualLoginTimeoutSec: String(run.loginWait),
    saveDir: derived.outputDir ?? '',
    referenceImagePath: references.title,
    referenceTitleImagePath: references.title,
    referenceSceneImagePath: references.scene,
    referenceStyleImagePath: references.style,
  };
}

// Once the task this page added last has ended, its pictures (or its failure) become the session's items. A
// result the snapshot left out is read with the task's detail.
export function followSessionTask(): void {
  const id = useRunStore.getState().sessionTaskId;
  if (!id) return;
  const task = useShellStore.getState().queueSnapshot.items.find((item) => item.id === id);
  if (task?.status === 'completed' && awaitsTaskResult(task)) {
    void readSessionTask(id);
    return;
  }
  takeSessionTask(id, task ?? null);
}

function takeSessionTask(id: string, task: QueueTaskRecord | null): void {
  const items = task ? finishedSessionItems(task) : null;
  if (items && useRunStore.getState().sessionTaskId === id) useRunStore.getState().set({ sessionItems: items, sessionTaskId: null });
}

let sessionTaskRead: string | null = null;

async function readSessionTask(id: string): Promise<void> {
  if (sessionTaskRead === id) return;
  sessionTaskRead = id;
  try {
    takeSessionTask(id, await invoke<QueueTaskRecord>('get_queue_task_detail', { id }));
  } catch {
    // The next snapshot tries again.
  } finally {
    sessionTaskRead = null;
  }
}

// The window event that opens the run catalog from parts of the interface that do not import this page.
export const OPEN_RUN_CATALOG_EVENT = 'zolta-open-run-catalog';

// Keeps the selection among the services whenever the records change, offers the queue list's "Add Task" only
// while a ready workflow is selected, and opens the catalog on request.
export function startRunFollowing(): () => void {
  const follow = () => {
    const shell = useShellStore.getState();
    const run = useRunStore.getState();
    // Only loaded records move the selection: before the first load the catalog holds just the fixed video
    // entries, and the default selection must survive until the records arrive.
    if (shell.workflows.length > 0) {
      const selection = selectionAfterLoad(buildServices(shell.workflows), run.selectedServiceId);
      if (selection !== run.selectedServiceId) run.set({ selectedServiceId: selection });
    }
    const ready = currentDerived().workflowId !== null;
    const offered = useQueueStore.getState().draftFromRunPage !== null;
    if (ready !== offered) useQueueStore.getState().set({ draftFromRunPage: ready ? draftTaskForm : null });
  };
  follow();
  const endShell = useShellStore.subscribe((state, previous) => {
    if (state.workflows !== previous.workflows) follow();
    if (state.queueSnapshot !== previous.queueSnapshot) followSessionTask();
  });
  const endRun = useRunStore.subscribe((state, previous) => {
    if (state.selectedServiceId !== previous.selectedServiceId) follow();
  });
  const target = (globalThis as { window?: EventTarget }).window;
  const onOpenCatalog = () => openRunCatalog();
  target?.addEventListener(OPEN_RUN_CATALOG_EVENT, onOpenCatalog);
  return () => {
    endShell();
    endRun();
    target?.removeEventListener(OPEN_RUN_CATALOG_EVENT, onOpenCatalog);
  };
}

addShellHook(startRunFollowing);
