// The run page's rules that need no drawing: the catalog of services built from the workflow records, its
// groups and labels, whether a workflow needs a prompt, the prompt entries, the queue request of a run and the
// small texts derived from the page's state. Texts are the page's fixed English texts.
import type { ProfileEntry, QueueTaskRecord, WorkflowDefinition } from '../../shell/types';
import type { SessionItem } from './runStore';

export type ServiceType = 'image' | 'browser' | 'video';
export type ServiceStatus = 'ready' | 'coming_soon';

export interface Service {
  id: string;
  label: string;
  workflowId: string | null;
  engineWorkflowId: string | null;
  provider: string;
  editable: boolean;
  enabled: boolean;
  source: 'workflow' | 'static';
  type: ServiceType;
  status: ServiceStatus;
}

export const DEFAULT_SERVICE_ID = 'whisk_generate_image';
export const BROWSER_AUTOMATION_ID = 'browser_automation';
export const WHISK_WORKFLOW_ID = 'whisk_generate_image';
// The built-in Grok image workflow is not offered on this page.
const HIDDEN_WORKFLOW_ID = 'grok_generate_image';
export const MAX_LOGIN_WAIT_SEC = 300;
export const MAX_RUNTIME_LOG = 80;

// The engines a "set_engine" step may name for the prompt rules; anything else falls back to the record's own.
const KNOWN_ENGINES = ['whisk_generate_image', 'gemini_generate_image', 'flow_generate_image', BROWSER_AUTOMATION_ID];

const VIDEO_SERVICES: readonly Service[] = [
  ['whisk_generate_video', 'Generate video with Whisk', 'Google Labs'],
  ['studio_generate_video', 'Generate video with Google Studio', 'Google AI Studio'],
  ['grok_generate_video', 'Generate video with Grok', 'xAI Grok'],
].map(([id, label, provider]) => ({
  id,
  label,
  workflowId: null,
  engineWorkflowId: null,
  provider,
  editable: false,
  enabled: false,
  source: 'static',
  type: 'video',
  status: 'coming_soon',
}));

function isOfferedRecord(record: WorkflowDefinition): boolean {
  if (record.id === HIDDEN_WORKFLOW_ID) return false;
  return record.mediaType === 'browser' || (record.mediaType === 'image' && !record.editable);
}

export function buildServices(records: readonly WorkflowDefinition[]): Service[] {
  const fromRecords = records.filter(isOfferedRecord).map<Service>((record) => ({
    id: record.id,
    label: record.name,
    workflowId: record.id,
    engineWorkflowId: record.workflowId || null,
    provider: record.provider ?? '',
    editable: record.editable,
    enabled: record.enabled,
    source: 'workflow',
    type: record.mediaType === 'browser' ? 'browser' : 'image',
    status: record.enabled && record.status === 'ready' ? 'ready' : 'coming_soon',
  }));
  return [...fromRecords, ...VIDEO_SERVICES];
}

export interface CatalogGroup {
  title: string;
  services: Service[];
}

export function catalogGroups(services: readonly Service[]): CatalogGroup[] {
  const editableRecord = (service: Service) => service.source === 'workflow' && service.editable;
  return [
    { title: 'Built-in Image Workflows', services: services.filter((s) => s.type === 'image' && !editableRecord(s)) },
    { title: 'Video Workflows', services: services.filter((s) => s.type === 'video') },
    { title: 'Built-in Browser Workflows', services: services.filter((s) => s.type === 'browser' && !editableRecord(s)) },
    { title: 'Custom Browser Automations', services: services.filter((s) => s.type === 'browser' && editableRecord(s)) },
  ];
}

export function typeLabel(service: Service): string {
  if (service.type === 'video') return 'Video workflow';
  if (service.type === 'browser') return service.editable ? 'Custom browser automation' : 'Browser workflow';
  return 'Image workflow';
}

// The engine shown on a card: without "_generate_image" and with spaces for underscores; "-" when none.
export function engineText(engineId: string | null): string {
  if (!engineId) return '-';
  return engineId.replace('_generate_image', '').replace(/_/g, ' ');
}

// The selected service: the given id when the catalog holds it, else the first service.
export function resolveService(services: readonly Service[], id: string): Service | null {
  return services.find((service) => service.id === id) ?? services[0] ?? null;
}

// After the records were loaded: the selection stays when the catalog holds it, else the first enabled ready
// service is taken, else the first.
export function selectionAfterLoad(services: readonly Service[], id: string): string {
  if (services.length === 0 || services.some((service) => service.id === id)) return id;
  return (services.find((service) => service.enabled && service.status === 'ready') ?? services[0]).id;
}

export function selectedWorkflowId(service: Service | null): string | null {
  return service && service.status === 'ready' ? service.workflowId : null;
}

export function effectiveEngine(record: WorkflowDefinition): string {
  const engineStep = record.steps.find((step) => step.enabled && step.stepType === 'set_engine');
  const named = (engineStep?.value ?? '').trim();
  return engineStep && KNOWN_ENGINES.includes(named) ? named : record.workflowId;
}

export function promptRequired(service: Service | null, records: readonly WorkflowDefinition[]): boolean {
  if (!service) return true;
  const record = service.source === 'workflow' ? records.find((item) => item.id === service.workflowId) : undefined;
  if (!record) return service.type !== 'browser';
  const enabledSteps = record.steps.filter((step) => step.enabled);
  if (effectiveEngine(record) === BROWSER_AUTOMATION_ID)
    return enabledSteps.some((step) => (step.value ?? '').toLowerCase().includes('{prompt}'));
  return !enabledSteps.some((step) => step.stepType === 'replace_prompt' && (step.value ?? '').trim() !== '');
}

export function promptEntries(text: string): string[] {
  return text
    .split(/\r\n|\r|\n/)
    .map((line) => line.trim())
    .filter((line) => line !== '');
}

export function referencesOffered(workflowId: string | null): boolean {
  return workflowId === WHISK_WORKFLOW_ID;
}

export function canRun(state: { running: boolean; service: Service | null; required: boolean; entries: number }): boolean {
  return !state.running && state.service?.status === 'ready' && (!state.required || state.entries > 0);
}

export function runButtonText(adding: boolean, queuedPrompts: number): string {
  if (adding) return 'Queueing...';
  return queuedPrompts > 1 ? `Run ${queuedPrompts} Prompts` : 'Run';
}

export function clampLoginWait(value: number): number {
  if (!Number.isFinite(value)) return 0;
  return Math.min(MAX_LOGIN_WAIT_SEC, Math.max(0, Math.round(value)));
}

export interface RunReferences {
  title: string;
  scene: string;
  style: string;
}

export interface RunRequestInput {
  workflowId: string | null;
  serviceId: string | null;
  prompts: readonly string[];
  chosenProfileIds: readonly string[];
  singleProfileId: string | null;
  styleHint: string;
  loginWaitSec: number;
  outputDir: string | null;
  references: RunReferences | null;
}

const trimmedOrNull = (value: string): string | null => value.trim() || null;

// The `SaveQueueTaskRequest` of a run: one task whose input holds every prompt on its own line.
export function runQueueRequest(input: RunRequestInput): Record<string, unknown> {
  const profileIds = input.chosenProfileIds.length > 0 ? [...input.chosenProfileIds] : input.singleProfileId ? [input.singleProfileId] : [];
  const references = input.references;
  return {
    workflowId: input.workflowId ?? input.serviceId ?? BROWSER_AUTOMATION_ID,
    inputText: input.prompts.join('\n'),
    profileId: profileIds[0] ?? null,
    profileIds,
    styleHint: trimmedOrNull(input.styleHint),
    manualLoginTimeoutSec: input.loginWaitSec,
    saveDir: input.outputDir ? input.outputDir : null,
    referenceImagePath: references ? trimmedOrNull(references.title) : null,
    referenceTitleImagePath: references ? trimmedOrNull(references.title) : null,
    referenceSceneImagePath: references ? trimmedOrNull(references.scene) : null,
    referenceStyleImagePath: references ? trimmedOrNull(references.style) : null,
  };
}

// The prompts a submit queues: the entries, else one empty prompt when none is needed, else nothing.
export function promptsToQueue(entries: readonly string[], required: boolean): string[] | null {
  if (entries.length > 0) return [...entries];
  return required ? null : [''];
}

// The folder to open for an image: the text before its last separator, else the output folder.
export function folderToOpen(imagePath: string | null | undefined, outputDir: string | null | undefined): string | null {
  const path = imagePath ?? '';
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  if (cut > 0) return path.slice(0, cut);
  if (cut === 0) return path.slice(0, 1);
  return outputDir ? outputDir : null;
}

export function fileName(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut >= 0 ? path.slice(cut + 1) : path;
}

export function profileChoiceSummary(profileCount: number, chosen: number): string {
  if (profileCount === 0) return 'No profiles found';
  if (chosen === 0) return 'Use active profile';
  return `${chosen} selected`;
}

export function profileEffectLine(chosen: number): string {
  if (chosen === 0) return 'No selection here -> use the active profile.';
  if (chosen === 1) return 'Single run and batch will use exactly 1 selected profile.';
  return `Batch runs in parallel across the ${chosen} selected profiles.`;
}

export function headlessText(profile: ProfileEntry | null, globalHeadless: boolean): string {
  if (profile && typeof profile.headlessOverride === 'boolean') return profile.headlessOverride ? 'Hidden' : 'Visible';
  return globalHeadless ? 'Hidden (global)' : 'Visible (global)';
}

// The profile named by a runtime entry's folder: its name, else the folder's last segment.
export function progressProfileText(folder: string | null | undefined, profiles: readonly ProfileEntry[]): string {
  if (!folder) return 'Default profile';
  const owner = profiles.find((profile) => profile.profileDir === folder);
  if (owner) return owner.name;
  const segments = folder.split(/[/\\]/).filter((segment) => segment !== '');
  return segments[segments.length - 1] ?? 'Default profile';
}

export function cutPrompt(text: string, limit = 64): string {
  const characters = Array.from(text);
  return characters.length > limit ? `${characters.slice(0, limit).join('')}...` : text;
}

export const DELETE_BUILT_IN_REFUSAL = 'Workflow đi kèm app, không xoá được.';

// The record that takes the selection after the selected one was deleted.
export function selectionAfterDelete(records: readonly WorkflowDefinition[]): string {
  const next = records.find(isOfferedRecord);
  return next ? next.id : DEFAULT_SERVICE_ID;
}

export function exportFileName(id: string): string {
  return `${id}.quorvex-workflow.json`;
}

const IMAGE_FILE = /\.(png|jpe?g|webp|gif|bmp)$/i;

// The image files a finished task's result names, wherever they stand in it, each once and in order.
export function resultImagePaths(result: unknown): string[] {
  const paths: string[] = [];
  const visit = (value: unknown) => {
    if (typeof value === 'string') {
      if (IMAGE_FILE.test(value.trim()) && !paths.includes(value.trim())) paths.push(value.trim());
    } else if (Array.isArray(value)) value.forEach(visit);
    else if (value && typeof value === 'object') Object.values(value).forEach(visit);
  };
  visit(result);
  return paths;
}

// The session's items once the task this page queued last has ended: one finished item per image of its
// result, or one failed item; null while the task still waits or runs.
export function finishedSessionItems(task: QueueTaskRecord): SessionItem[] | null {
  const prompt = task.inputText ?? '';
  if (task.status === 'completed')
    return resultImagePaths(task.result).map((imagePath, index) => ({ id: `${task.id}-${index + 1}`, prompt, status: 'done', imagePath }));
  if (task.status === 'error' || task.status === 'stopped') return [{ id: task.id, prompt, status: 'error', imagePath: null }];
  return null;
}

