// The run page: a catalog of the image and browser workflows, and per workflow a run form that adds queue
// tasks, beside the queue panels. Texts are fixed English texts.
import { useMemo } from 'react';
import { assetUrl } from '../../bridge';
import { effectiveProfileId, useShellStore } from '../../shell/store';
import { openBuilder } from '../builder/builderStore';
import { QueueDeleteDialog, QueueResultPanel, QueueRuntimePanel, QueueTaskFormDialog, QueueTaskList } from '../queue/QueuePanels';
import { focusSlot } from '../../shell/focusSlot';
import { Modal } from '../workflows/Modal';
import '../screens.css';
import { LogView } from './LogView';
import {
  canRun,
  catalogGroups,
  cutPrompt,
  engineText,
  fileName,
  headlessText,
  profileChoiceSummary,
  profileEffectLine,
  progressProfileText,
  runButtonText,
  typeLabel,
  MAX_LOGIN_WAIT_SEC,
  type Service,
} from './runRules';
import {
  chooseReference,
  clearReference,
  deriveRun,
  loadPromptFile,
  openFolder,
  selectService,
  setLoginWait,
  setPrompt,
  stopRun,
  submitRun,
  toggleRunProfile,
  useRunStore,
  type ReferenceSlot,
} from './runStore';
import { askDeleteWorkflow, exportWorkflowFile, importWorkflowFile } from './workflowActions';
import { WorkflowDeleteDialog } from './WorkflowDeleteDialog';
import './run.css';

function useDerived() {
  const workflows = useShellStore((state) => state.workflows);
  const profileSettings = useShellStore((state) => state.profileSettings);
  const selectedServiceId = useRunStore((state) => state.selectedServiceId);
  const prompt = useRunStore((state) => state.prompt);
  return useMemo(() => deriveRun({ workflows, profileSettings }, { selectedServiceId, prompt }), [workflows, profileSettings, selectedServiceId, prompt]);
}

// The card opens its workspace on a click anywhere; its "Open workspace" button, named with the workflow, is the
// way in for the keyboard.
function ServiceCard({ service }: { service: Service }) {
  return (
    <div className="zs-card zr-service" data-service-id={service.id} data-status={service.status} onClick={() => selectService(service.id)}>
      <div className="zs-card-body">
        <div className="zr-card-tags">
          <span className="zs-pill">{typeLabel(service)}</span>
          <span className={service.status === 'ready' ? 'zs-pill done' : 'zs-pill'}>{service.status === 'ready' ? 'Ready' : 'Coming soon'}</span>
        </div>
        <div className="zs-card-title">{service.label}</div>
        <div className="zs-card-sub">{service.provider}</div>
        {service.source === 'workflow' && <div className="zs-card-sub">Engine: {engineText(service.engineWorkflowId)}</div>}
        <div>
          <button
            type="button"
            className="zs-btn"
            data-action="open-workspace"
            aria-label={`Open workspace: ${service.label}`}
            onClick={(event) => {
              event.stopPropagation();
              selectService(service.id);
            }}
          >
            Open workspace
          </button>
        </div>
      </div>
    </div>
  );
}

function RunCatalog() {
  const { services } = useDerived();
  const importing = useRunStore((state) => state.importing);
  const openPage = useShellStore((state) => state.openPage);
  return (
    <section className="content-card zr-catalog" data-testid="run-catalog">
      <h2>Choose Workflow</h2>
      <p className="zs-card-sub">Select a workflow first, then move into a dedicated workspace for that flow.</p>
      <div className="zs-toolbar">
        <button type="button" className="zs-btn" data-action="import-workflow" disabled={importing} onClick={() => void importWorkflowFile('run')}>
          {importing ? 'Importing...' : 'Import Workflow'}
        </button>
        <button type="button" className="zs-btn primary" data-action="new-automation" onClick={() => openBuilder(null)}>
          New Browser Automation
        </button>
        <button type="button" className="zs-btn" data-action="visual-runner" onClick={() => openPage('runner')}>
          ▶ Visual Runner
        </button>
        <button type="button" className="zs-btn" data-action="open-folder" onClick={() => void openFolder(null)}>
          Open Folder
        </button>
      </div>
      {catalogGroups(services).map((group) => (
        <div key={group.title} className="zr-group" data-group={group.title}>
          <div className="zs-group-head">{group.title}</div>
          {group.services.length === 0 ? (
            <div className="zs-card-sub">No workflow in this group yet.</div>
          ) : (
            <div className="zs-gallery">
              {group.services.map((service) => (
                <ServiceCard key={service.id} service={service} />
              ))}
            </div>
          )}
        </div>
      ))}
    </section>
  );
}

function RunProfiles() {
  const profiles = useShellStore((state) => state.profiles);
  const chosen = useShellStore((state) => state.runSelectedProfileIds);
  const activeProfileId = useShellStore((state) => state.activeProfileId);
  const headless = useShellStore((state) => state.headless);
  const setChosen = useShellStore((state) => state.setRunSelectedProfileIds);
  const openPage = useShellStore((state) => state.openPage);
  const singleId = effectiveProfileId({ runSelectedProfileIds: chosen, activeProfileId });
  const single = profiles.find((profile) => profile.id === singleId) ?? null;
  return (
    <div className="zs-field" data-testid="run-profiles">
      <div className="zr-row">
        <span className="zr-label">Run Profiles</span>
        <span className="zs-card-sub" data-testid="run-profile-summary">
          {profileChoiceSummary(profiles.length, chosen.length)}
        </span>
        <div className="zs-spacer" />
        {profiles.length > 0 && (
          <>
            <button type="button" className="zs-btn" onClick={() => setChosen(profiles.map((profile) => profile.id))}>
              Select All
            </button>
            <button type="button" className="zs-btn" onClick={() => setChosen([])}>
              Clear
            </button>
          </>
        )}
      </div>
      {profiles.length > 0 ? (
        <>
          <div className="zs-chips">
            {profiles.map((profile) => {
              const picked = chosen.includes(profile.id);
              return (
                <button
                  key={profile.id}
                  type="button"
                  className={picked ? 'zs-chip selected' : 'zs-chip'}
                  aria-pressed={picked}
                  data-profile-id={profile.id}
                  onClick={() => toggleRunProfile(profile.id)}
                >
                  {picked ? '✓ ' : ''}
                  {profile.name}
                </button>
              );
            })}
          </div>
          <div className="zs-card-sub">{profileEffectLine(chosen.length)}</div>
          <div className="zs-card-sub">
            Profile used for single run: <strong data-testid="run-single-profile">{single ? single.name : 'Not selected'}</strong>
          </div>
          <div className="zs-card-sub">
            Effective headless mode: <strong>{headlessText(single, headless)}</strong>
          </div>
        </>
      ) : (
        <div className="zr-row">
          <span className="zs-card-sub">No run profiles are available yet. Open Profiles to create one or let Quorvex migrate the old Drenik settings.</span>
          <button type="button" className="zs-btn" onClick={() => openPage('profiles')}>
            Open Profiles
          </button>
        </div>
      )}
    </div>
  );
}

const REFERENCE_SLOTS: readonly [ReferenceSlot, string, string][] = [
  ['title', 'Title', 'Subject'],
  ['scene', 'Scene', 'Environment'],
  ['style', 'Style', 'Look'],
];

function WhiskReferences() {
  const references = useRunStore((state) => state.references);
  return (
    <div className="zr-references" data-testid="run-references">
      <strong>Whisk References</strong>
      <div className="zr-reference-grid">
        {REFERENCE_SLOTS.map(([slot, title, caption]) => {
          const path = references[slot];
          return (
            <div key={slot} className="zr-reference" data-slot={slot}>
              <div>
                <strong>{title}</strong> <span className="zs-card-sub">{caption}</span>
              </div>
              <div className="zs-card-sub">{path ? `Selected: ${fileName(path)}` : 'No image selected.'}</div>
              <div className="zs-toolbar">
                <button type="button" className="zs-btn" data-action="choose-reference" onClick={() => void chooseReference(slot)}>
                  {path ? 'Change' : 'Choose'}
                </button>
                <button type="button" className="zs-btn" data-action="clear-reference" disabled={!path} onClick={() => clearReference(slot)}>
                  Clear
                </button>
              </div>
            </div>
          );
        })}
      </div>
    </div>
  );
}

function RunForm() {
  const derived = useDerived();
  const { service, record, required, entries } = derived;
  const running = useShellStore((state) => state.runPageRunning);
  const prompt = useRunStore((state) => state.prompt);
  const styleHint = useRunStore((state) => state.styleHint);
  const loginWait = useRunStore((state) => state.loginWait);
  const promptFilePath = useRunStore((state) => state.promptFilePath);
  const stopping = useRunStore((state) => state.stopping);
  const importing = useRunStore((state) => state.importing);
  const set = useRunStore((state) => state.set);
  if (!service) return null;
  const possible = canRun({ running, service, required, entries: entries.length });
  const queued = entries.length;
  const editable = record ? record.editable && record.mediaType === 'browser' : false;
  return (
    <section className="content-card zr-form" data-testid="run-form" data-service-id={service.id}>
      <div className="zr-row">
        <div>
          <h2 data-testid="run-service-label">{service.label}</h2>
          <div className="zs-card-sub">{[typeLabel(service), service.provider].filter((part) => part).join(' - ')}</div>
        </div>
        <div className="zs-spacer" />
        <div className="zs-toolbar">
          <button type="button" className="zs-btn" data-action="all-workflows" onClick={() => set({ view: 'catalog' })}>
            All Workflows
          </button>
          <button type="button" className="zs-btn" data-action="import-workflow" disabled={importing} onClick={() => void importWorkflowFile('run')}>
            {importing ? 'Importing...' : 'Import'}
          </button>
          {record && (
            <button type="button" className="zs-btn" data-action="export-workflow" onClick={() => void exportWorkflowFile(record.id, 'run')}>
              Export
            </button>
          )}
          {record && editable && (
            <>
              <button type="button" className="zs-btn" data-action="edit-in-builder" onClick={() => openBuilder(record)}>
                Edit in Builder
              </button>
              <button type="button" className="zs-btn danger" data-action="delete-workflow" onClick={() => askDeleteWorkflow(record)}>
                Delete
              </button>
            </>
          )}
          <button type="button" className="zs-btn" data-action="open-folder" onClick={() => void openFolder(null)}>
            Open Folder
          </button>
        </div>
      </div>

      <RunProfiles />

      <label className="zs-field">
        <span>Prompt / Input variable{required ? '' : ' (optional)'}</span>
        <textarea className="zs-textarea" data-field="prompt" rows={7} value={prompt} onChange={(event) => setPrompt(event.target.value)} />
      </label>
      <div className="zs-card-sub">One prompt per line; every line is queued as a prompt of one task.</div>
      <div className="zr-two">
        <label className="zs-field">
          <span>Style hint</span>
          <input className="zs-input" data-field="style-hint" placeholder="chalk sketch, cinematic..." value={styleHint} onChange={(event) => set({ styleHint: event.target.value })} />
        </label>
        <label className="zs-field">
          <span>Manual login wait (sec)</span>
          <input
            className="zs-input"
            data-field="login-wait"
            type="number"
            min={0}
            max={MAX_LOGIN_WAIT_SEC}
            value={loginWait}
            onChange={(event) => setLoginWait(Number(event.target.value))}
          />
        </label>
      </div>
      {derived.referencesOffered && <WhiskReferences />}

      <div className="zs-toolbar">
        {/* "Run" and "Stop" stand in for each other while a task is added: the focus goes from one to the other. */}
        <button type="button" className="zs-btn primary" data-action="run" disabled={!possible} {...focusSlot('queue-run')} onClick={() => void submitRun()}>
          {runButtonText(running, queued)}
        </button>
        {running && (
          <button type="button" className="zs-btn" data-action="stop" disabled={stopping} {...focusSlot('queue-run')} onClick={() => void stopRun()}>
            {stopping ? 'Stopping...' : 'Stop'}
          </button>
        )}
        <button type="button" className="zs-btn" data-action="load-txt" onClick={() => void loadPromptFile()}>
          Load .txt Batch
        </button>
      </div>
      <div className="zs-card-sub" data-testid="run-prompt-source">
        {promptFilePath ? `Loaded from file: ${promptFilePath}` : 'You can paste prompts here or load them from a .txt file.'}
      </div>
      <div className="zs-card-sub">Press Run to add into Queue. The form stays here so you can keep adding tasks while Queue is running.</div>
      <div className="zs-card-sub">
        Output is organized by workflow folder: <code>workflow-name/workflow-name-timestamp.ext</code>.
      </div>
      <div className="zs-card-sub">
        Output folder: <span data-testid="run-output-dir">{derived.outputDir ?? 'Loading...'}</span>
      </div>
    </section>
  );
}

function RealtimeProgress() {
  const progress = useRunStore((state) => state.progress);
  const log = useRunStore((state) => state.runtimeLog);
  const stopping = useRunStore((state) => state.stopping);
  const running = useShellStore((state) => state.runPageRunning);
  const profiles = useShellStore((state) => state.profiles);
  return (
    <section className="content-card" data-testid="run-progress">
      <h2>Realtime Progress</h2>
      <div className="zr-row">
        <span data-testid="run-progress-detail">{progress ? progress.detail : 'No workflow is running right now.'}</span>
        {progress && <span className="zs-pill">{progress.status}</span>}
        <div className="zs-spacer" />
        {running && (
          <button type="button" className="zs-btn" disabled={stopping} onClick={() => void stopRun()}>
            {stopping ? 'Stopping...' : 'Stop'}
          </button>
        )}
      </div>
      <dl className="zq-values">
        <dt>Service:</dt>
        <dd>{progress?.service ?? '-'}</dd>
        <dt>Profile:</dt>
        <dd>{progressProfileText(progress?.folder, profiles)}</dd>
        <dt>Prompt:</dt>
        <dd>{cutPrompt(progress?.prompt ?? '')}</dd>
      </dl>
      <LogView title="Runtime Log" entries={log} live={running} emptyText="Logs appear here in real-time while the workflow runs." testId="run-log" />
    </section>
  );
}

function SessionItems() {
  const items = useRunStore((state) => state.sessionItems);
  const set = useRunStore((state) => state.set);
  const finished = items.filter((item) => item.status === 'done' && item.imagePath);
  return (
    <section className="content-card" data-testid="run-session">
      <div className="zr-row">
        <h2>Session Items</h2>
        <span className="zs-card-sub" data-testid="run-session-count">
          {items.length} items
        </span>
        <div className="zs-spacer" />
        <button type="button" className="zs-btn" onClick={() => void openFolder(null)}>
          Open Folder
        </button>
      </div>
      {items.length === 0 ? (
        <div className="zs-empty">
          <div>No items in the current workflow session.</div>
          <div className="zs-card-sub">Run a single prompt or a batch to populate this panel.</div>
        </div>
      ) : (
        <div className="zs-media-grid">
          {finished.map((item) => (
            <button type="button" key={item.id} className="zs-media-item" aria-haspopup="dialog" onClick={() => set({ preview: item })}>
              <div className="zs-media-thumb">
                <img src={assetUrl(item.imagePath!)} alt="" />
              </div>
              <div className="zs-media-name">{cutPrompt(item.prompt)}</div>
            </button>
          ))}
        </div>
      )}
    </section>
  );
}

function PreviewDialog() {
  const item = useRunStore((state) => state.preview);
  const set = useRunStore((state) => state.set);
  if (!item) return null;
  const close = () => set({ preview: null });
  return (
    <Modal
      title="Preview"
      onClose={close}
      wide
      footer={
        <>
          <button type="button" className="zs-btn" onClick={() => void openFolder(item.imagePath)}>
            Open Folder
          </button>
          <button type="button" className="zs-btn" onClick={close}>
            Close
          </button>
        </>
      }
    >
      {item.imagePath ? <img className="zr-preview" src={assetUrl(item.imagePath)} alt="" /> : <div className="zs-empty">Preview unavailable</div>}
      <div>
        <strong>Prompt:</strong> {item.prompt}
      </div>
      <div>
        <strong>Status:</strong> {item.status}
      </div>
    </Modal>
  );
}

function RightColumn() {
  const selected = useShellStore((state) => state.selectedQueueTaskId);
  if (selected)
    return (
      <div className="zq-side">
        <QueueRuntimePanel onRunPage />
        <QueueResultPanel />
      </div>
    );
  return (
    <div className="zq-side">
      <RealtimeProgress />
      <SessionItems />
    </div>
  );
}

export default function RunScreen() {
  const view = useRunStore((state) => state.view);
  return (
    <div className="zr-page" data-testid="run-page" data-view={view}>
      {view === 'catalog' ? (
        <RunCatalog />
      ) : (
        <div className="zr-detail">
          <div className="zr-left">
            <RunForm />
            <QueueTaskList />
          </div>
          <RightColumn />
        </div>
      )}
      <QueueTaskFormDialog />
      <QueueDeleteDialog />
      <WorkflowDeleteDialog />
      <PreviewDialog />
    </div>
  );
}
