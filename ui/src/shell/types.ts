// The application's records as the shell reads them from its commands. Fields the shell does not read are
// kept as they come.

export interface WorkerStatus {
  ok: boolean;
  message: string;
}

export interface FlowInputDef {
  name: string;
  typeName?: string;
  required?: boolean;
  default?: unknown;
  description?: string | null;
  label?: string | null;
  options?: unknown[] | null;
}

export interface FlowFileSummary {
  id: string;
  title: string;
  description?: string | null;
  tags?: string[];
  coverImage?: string | null;
  coverAuto?: boolean;
  coverVersion?: number | null;
  modifiedAt?: number | null;
  inputs?: FlowInputDef[];
  filePath?: string;
}

export interface WorkflowStep {
  id: string;
  stepType: string;
  label: string;
  enabled: boolean;
  value?: string | null;
  outputVar?: string | null;
}

export interface WorkflowDefinition {
  id: string;
  name: string;
  workflowId: string;
  provider?: string | null;
  mediaType: string;
  status?: string;
  enabled: boolean;
  editable: boolean;
  steps: WorkflowStep[];
}

export interface ProfileExtension {
  key: string;
  name?: string;
  enabled?: boolean;
  [field: string]: unknown;
}

export interface ProfileEntry {
  id: string;
  name: string;
  profileDir?: string;
  proxy?: string | null;
  proxyId?: string | null;
  createdAt?: number;
  updatedAt?: number;
  headlessOverride?: boolean | null;
  browserType?: string | null;
  remoteApiUrl?: string | null;
  remoteProfileId?: string | null;
  usageNotes?: string | null;
  extensions?: ProfileExtension[];
}

export interface ProxyEntry {
  id: string;
  name: string;
  server: string;
  protocol: string;
  username?: string | null;
  password?: string | null;
  notes?: string | null;
  createdAt?: number;
}

export interface OpenBrowserInfo {
  profileId: string;
  browserType?: string;
  headless?: boolean;
  tabs?: number;
  busy?: boolean;
  agentTabs?: number;
}

export interface ProfileSettings {
  selectedProfileDir: string | null;
  effectiveProfileDir: string;
  selectedOutputDir: string | null;
  effectiveOutputDir: string;
  defaultOutputDir: string;
  configPath: string;
}

export interface RestApiInfo {
  running: boolean;
  host: string;
  port: number;
  baseUrl: string;
  docsUrl: string;
  docsJsonUrl: string;
  error: string | null;
  endpoints: unknown[];
  authEnabled: boolean;
  enabled: boolean;
  apiKey: string | null;
  publicUrl: string | null;
}

export type QueueTaskStatus = 'queued' | 'pending' | 'running' | 'stopping' | 'completed' | 'error' | 'stopped';

export interface QueueTaskLogEntry {
  timestamp: number;
  level: string;
  stage: string;
  detail: string;
}

export interface QueueTaskRecord {
  id: string;
  workflowId: string;
  workflowName: string;
  inputText: string;
  status: QueueTaskStatus | string;
  createdAt?: number;
  updatedAt?: number;
  startedAt?: number | null;
  finishedAt?: number | null;
  profileIds?: string[];
  profileNames?: string[];
  profileId?: string | null;
  profileName?: string | null;
  detail?: string | null;
  error?: string | null;
  result?: unknown;
  // Set by the queue's snapshot event when it left a large result out: the task's detail carries it.
  resultByReference?: boolean;
  logs?: QueueTaskLogEntry[];
  [field: string]: unknown;
}

export interface QueueSnapshot {
  items: QueueTaskRecord[];
  runningTaskId?: string | null;
  openBrowserProfileIds: string[];
}

export type LibraryMediaType = 'image' | 'video' | 'file';

export interface LibraryItem {
  path: string;
  fileName: string;
  mediaType: LibraryMediaType | string;
  url: string;
  modifiedUnix: number;
  dateFolder: string;
}

export type LibraryFilter = 'all' | LibraryMediaType;
