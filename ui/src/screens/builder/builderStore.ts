// The step editor's state and what its controls do: the workflow being edited with its graph of step nodes,
// saving it as an ordered step list, and "Save + Run", which adds a queue task for it and follows that task's
// log. The state lives for the life of the interface, so the graph survives leaving the page.
import { create } from 'zustand';
import { invoke, type EventRecord } from '../../bridge';
import { effectiveProfileId, useShellStore } from '../../shell/store';
import type { QueueTaskLogEntry, QueueTaskRecord, WorkflowDefinition } from '../../shell/types';
import { addShellEvent } from '../../shell/useShellLifecycle';
import { isEarlierTaskRecord } from '../queue/queueRules';
import { setStatusMessage, showError } from '../run/pageStatus';
import { runQueueRequest } from '../run/runRules';
import { openRunDetail, useRunStore } from '../run/runStore';
import {
  BUILDER_ENGINE,
  DEFAULT_PROVIDER,
  GraphError,
  canConnect,
  connectionEdgeId,
  defaultLabel,
  defaultValue,
  graphOfSteps,
  newStep,
  positionForNewNode,
  stepNode,
  stepsOfGraph,
  withNextStep,
  type BuilderEdge,
  type BuilderNode,
  type BuilderStep,
} from './builderGraph';

export interface BuilderTask {
  id: string;
  record: QueueTaskRecord;
}

export interface BuilderLogEntry {
  timestamp: number;
  stage: string;
  detail: string;
  status: string;
}

export interface BuilderState {
  editingId: string | null;
  name: string;
  provider: string;
  engine: string;
  enabled: boolean;
  nodes: BuilderNode[];
  edges: BuilderEdge[];
  selectedNodeId: string | null;
  saving: boolean;
  importing: boolean;
  exporting: boolean;
  // Set while "Save + Run" adds its queue task.
  adding: boolean;
  task: BuilderTask | null;
  runtimeLog: BuilderLogEntry[];
  // Counts the graphs loaded into the editor, so the canvas fits each newly opened graph into view.
  graphVersion: number;
  set: (change: Partial<Omit<BuilderState, 'set'>>) => void;
}

function newWorkflowState() {
  const { nodes, edges } = graphOfSteps([]);
  return {
    editingId: null,
    name: '',
    provider: DEFAULT_PROVIDER,
    engine: BUILDER_ENGINE,
    enabled: true,
    nodes,
    edges,
    selectedNodeId: nodes[0].id,
  };
}

function initialBuilderState(): Omit<BuilderState, 'set'> {
  return {
    ...newWorkflowState(),
    saving: false,
    importing: false,
    exporting: false,
    adding: false,
    task: null,
    runtimeLog: [],
    graphVersion: 0,
  };
}

export const useBuilderStore = create<BuilderState>()((set) => ({
  ...initialBuilderState(),
  set: (change) => set(change),
}));

// Back to the state at start (for tests).
export function resetBuilderStore(): void {
  useBuilderStore.setState(initialBuilderState());
}

export function isEditableBrowserRecord(record: WorkflowDefinition): boolean {
  return record.editable && record.mediaType === 'browser';
}

export function startNewWorkflow(): void {
  const state = useBuilderStore.getState();
  state.set({ ...newWorkflowState(), graphVersion: state.graphVersion + 1 });
}

// Loads a record into the editor; only editable browser records are edited here.
export function editWorkflow(record: WorkflowDefinition): void {
  if (!isEditableBrowserRecord(record)) return;
  const { nodes, edges } = graphOfSteps(record.steps ?? []);
  useBuilderStore.getState().set({
    editingId: record.id,
    name: record.name,
    provider: record.provider ?? '',
    engine: BUILDER_ENGINE,
    enabled: record.enabled,
    nodes,
    edges,
    selectedNodeId: nodes[0]?.id ?? null,
    graphVersion: useBuilderStore.getState().graphVersion + 1,
  });
}

export function openBuilder(record: WorkflowDefinition | null): void {
  if (record) editWorkflow(record);
  else startNewWorkflow();
  useShellStore.getState().openPage('builder');
}

// Forgets the record being edited after it was deleted; the editor goes back to a new workflow.
export function stopEditing(id: string): void {
  if (useBuilderStore.getState().editingId === id) startNewWorkflow();
}

export function selectNode(id: string | null): void {
  useBuilderStore.getState().set({ selectedNodeId: id });
}

export function addStepNode(type: string): void {
  const state = useBuilderStore.getState();
  const step = newStep(type);
  const node = stepNode(step, positionForNewNode(state.nodes, state.selectedNodeId));
  const selected = state.selectedNodeId && state.nodes.some((item) => item.id === state.selectedNodeId) ? state.selectedNodeId : null;
  const edges = selected ? [...state.edges, { id: connectionEdgeId(selected, node.id), source: selected, target: node.id }] : state.edges;
  state.set({ nodes: [...state.nodes, node], edges, selectedNodeId: node.id });
}

export function removeSelectedNode(): void {
  const state = useBuilderStore.getState();
  const id = state.selectedNodeId;
  if (!id) return;
  state.set({
    nodes: state.nodes.filter((node) => node.id !== id),
    edges: state.edges.filter((edge) => edge.source !== id && edge.target !== id),
    selectedNodeId: null,
  });
}

export function connectNodes(source: string | null | undefined, target: string | null | undefined): void {
  const state = useBuilderStore.getState();
  if (!canConnect(state.edges, source, target)) return;
  state.set({ edges: [...state.edges, { id: connectionEdgeId(source!, target!), source: source!, target: target! }] });
}

// Sets the node's next step (null: none), replacing every link that leaves it.
export function setNextStep(source: string, target: string | null): void {
  const state = useBuilderStore.getState();
  if (target && !state.nodes.some((node) => node.id === target)) return;
  state.set({ edges: withNextStep(state.edges, source, target) });
}

export function removeLink(edgeId: string): void {
  const state = useBuilderStore.getState();
  state.set({ edges: state.edges.filter((edge) => edge.id !== edgeId) });
}

export function updateStep(id: string, change: Partial<BuilderStep>): void {
  const state = useBuilderStore.getState();
  state.set({
    nodes: state.nodes.map((node) => (node.id === id ? { ...node, data: { step: { ...node.data.step, ...change } } } : node)),
  });
}

// A new type takes its default label; waits and scrolls without a value count 2.
export function changeStepType(id: string, type: string): void {
  const node = useBuilderStore.getState().nodes.find((item) => item.id === id);
  if (!node) return;
  const value = node.data.step.value.trim() === '' ? defaultValue(type) : node.data.step.value;
  updateStep(id, { stepType: type, label: defaultLabel(type), value });
}

export function moveNodes(positions: ReadonlyMap<string, { x: number; y: number }>): void {
  const state = useBuilderStore.getState();
  state.set({ nodes: state.nodes.map((node) => (positions.has(node.id) ? { ...node, position: positions.get(node.id)! } : node)) });
}

function addLocalEntry(entry: Omit<BuilderLogEntry, 'timestamp'>): void {
  const state = useBuilderStore.getState();
  state.set({ runtimeLog: [...state.runtimeLog, { timestamp: Date.now(), ...entry }].slice(-80) });
}

// Saves the graph as the workflow's step list; resolves with the saved record, or null when nothing was saved.
export async function saveBuilderWorkflow(): Promise<WorkflowDefinition | null> {
  const state = useBuilderStore.getState();
  const name = state.name.trim();
  if (state.saving || !name) return null;
  let steps;
  try {
    steps = stepsOfGraph(state.nodes, state.edges);
  } catch (error) {
    if (error instanceof GraphError) {
      showError(error.message);
      return null;
    }
    throw error;
  }
  const editing = state.editingId;
  state.set({ saving: true });
  try {
    const request = {
      id: editing,
      name,
      workflowId: BUILDER_ENGINE,
      provider: state.provider.trim() || null,
      mediaType: 'browser',
      enabled: state.enabled,
      steps,
    };
    const saved = await invoke<WorkflowDefinition>('save_workflow', { request });
    await useShellStore.getState().loadWorkflows();
    useRunStore.getState().set({ selectedServiceId: saved.id });
    useBuilderStore.getState().set({ editingId: saved.id });
    setStatusMessage(editing ? 'Workflow updated.' : 'Workflow created.');
    return saved;
  } catch (error) {
    showError(error);
    return null;
  } finally {
    useBuilderStore.getState().set({ saving: false });
  }
}

export async function saveAndRunBuilderWorkflow(): Promise<void> {
  const state = useBuilderStore.getState();
  if (state.adding || state.saving) return;
  if (!state.name.trim()) {
    showError('Workflow name is required.');
    return;
  }
  state.set({ adding: true });
  try {
    const saved = await saveBuilderWorkflow();
    if (!saved) return;
    const shell = useShellStore.getState();
    const request = runQueueRequest({
      workflowId: saved.id,
      serviceId: null,
      prompts: [''],
      chosenProfileIds: shell.runSelectedProfileIds,
      singleProfileId: effectiveProfileId(shell),
      styleHint: '',
      loginWaitSec: 0,
      outputDir: shell.profileSettings?.effectiveOutputDir || null,
      references: null,
    });
    try {
      const task = await invoke<QueueTaskRecord>('add_queue_task', { request });
      useBuilderStore.getState().set({ task: { id: task.id, record: task } });
      setStatusMessage(`Builder workflow "${saved.name}" added to queue.`);
      addLocalEntry({ stage: 'queued', detail: `Queue task ${task.id} created from builder.`, status: 'queued' });
      void catchUpBuilderTask(task.id);
    } catch (error) {
      setStatusMessage('Failed to add builder workflow to queue.', false);
      showError(error);
    }
  } finally {
    useBuilderStore.getState().set({ adding: false });
  }
}

export function backToRun(): void {
  if (useBuilderStore.getState().saving) return;
  openRunDetail();
}

// The entries the log panel shows: the builder task's log once it has one, else the local log.
export function builderLogEntries(state: Pick<BuilderState, 'task' | 'runtimeLog'>): BuilderLogEntry[] {
  const logs: QueueTaskLogEntry[] = Array.isArray(state.task?.record.logs) ? state.task!.record.logs! : [];
  if (logs.length > 0) return logs.map((entry) => ({ timestamp: entry.timestamp, stage: String(entry.stage ?? ''), detail: String(entry.detail ?? ''), status: String(entry.level ?? '') }));
  return state.runtimeLog;
}

export function builderTaskLive(state: Pick<BuilderState, 'task'>): boolean {
  const status = state.task?.record.status;
  return status === 'queued' || status === 'pending' || status === 'running' || status === 'stopping';
}

// Takes a newer record of the builder's task; an older one (a reply overtaken by an event) is dropped.
function takeTaskRecord(task: QueueTaskRecord): void {
  const current = useBuilderStore.getState().task;
  if (!current || current.id !== task.id) return;
  if (isEarlierTaskRecord(task, current.record)) return;
  useBuilderStore.getState().set({ task: { id: task.id, record: task } });
}

// NOTE: The task's events travel apart from the command's reply, so a short run can send all of them before
// the page knows the task's id; reading the task once after adding it catches up with what was missed.
async function catchUpBuilderTask(id: string): Promise<void> {
  try {
    takeTaskRecord(await invoke<QueueTaskRecord>('get_queue_task_detail', { id }));
  } catch {
    // The task's events still bring its later records.
  }
}

// A task record sent by the application replaces the builder's task when it is that task.
export function onBuilderTaskDetail(record: EventRecord<unknown>): void {
  const task = record.payload as QueueTaskRecord | null;
  if (!task || typeof task !== 'object') return;
  takeTaskRecord(task);
}

addShellEvent('queue-task-detail', onBuilderTaskDetail);
