// The flow detail form: the profile to run with, the headless and keep-tab switches, the flow's inputs and
// the run button, with the flow's recent runs beside it.
import { useCallback, useEffect, useState } from 'react';
import { useT } from '../../i18n';
import type { FlowFileSummary, FlowInputDef, ProfileEntry } from '../../shell/types';
import { useShellStore } from '../../shell/store';
import { useExecutionStream } from '../../worker/stream';
import { workerRoutes, type ExecutionRow } from '../../worker/routes';
import { RunRow } from '../runs/RunRow';
import { InputField } from './InputField';
import { LAST_PROFILE_STORAGE_KEY, engineLabel } from './inputs';
import { displayTitle } from './flowList';
import { isEmptyValue, needsBrowser, useRunStore } from './runState';
import { FlowPreview } from '../diagram/FlowPreview';
import { readStored, writeStored } from './storage';
import { isLocked, useTrustStore } from './trust';
import { Icon } from '../../shell/Icon';
import { focusSlot } from '../../shell/focusSlot';

export interface RunRequest {
  flowJson: unknown;
  values: Record<string, unknown>;
  profileId: string | null;
  headless: boolean;
  inputs: FlowInputDef[];
  flowId: string;
  keepTab: boolean;
}

export interface FlowDetailProps {
  flow: FlowFileSummary;
  flowJson: unknown;
  values: Record<string, unknown>;
  onValues: (values: Record<string, unknown>) => void;
  profiles: ProfileEntry[];
  profileId: string | null;
  onProfile: (profileId: string | null, headless: boolean | null) => void;
  headless: boolean;
  onHeadless: (headless: boolean) => void;
  keepTab: boolean;
  onKeepTab: (keepTab: boolean) => void;
  onBack: () => void;
  onRun: (request: RunRequest) => void;
}

// The collapsed groups are shared by the preview and the live view, and reset with the run state.
export function toggleCollapsedGroup(groupId: string): void {
  const collapsed = new Set(useRunStore.getState().collapsedGroups);
  if (collapsed.has(groupId)) collapsed.delete(groupId);
  else collapsed.add(groupId);
  useRunStore.getState().patch({ collapsedGroups: collapsed });
}
const toggleGroup = toggleCollapsedGroup;

// The controls that start and stop a flow's run (the form's run button, the runner's "Dừng" and "Chạy") take one
// another's place: the focus goes from the one pressed to the one shown next.
export const RUN_FOCUS_SLOT = 'flow-run';

const isMac = () => /Mac/i.test(globalThis.navigator?.platform ?? '');

// Whether the form may run (every required input has a value and a needed profile is chosen), and else what to
// say. While the flow's steps are still loading, whether it needs a browser is not known yet and there is nothing
// to run: the form waits for them.
export function formReadiness(inputs: readonly FlowInputDef[], values: Record<string, unknown>, browserNeeded: boolean, profileId: string | null, flowLoaded = true) {
  const missing = inputs.some((input) => input.required && isEmptyValue(values[input.name]));
  if (!flowLoaded) return { ready: false, hint: missing ? 'wf.detail.fillRequired' : 'wf.detail.loadingFlow' };
  if (browserNeeded && !profileId) return { ready: false, hint: 'wf.detail.needProfile' };
  if (missing) return { ready: false, hint: 'wf.detail.fillRequired' };
  return { ready: true, hint: null };
}

export function chooseProfile(profile: ProfileEntry | null, onProfile: FlowDetailProps['onProfile']) {
  if (profile) writeStored(LAST_PROFILE_STORAGE_KEY, profile.id);
  onProfile(profile ? profile.id : null, profile ? profile.headlessOverride === true : null);
}

export function ProfileCards({ profiles, profileId, allowNone, onChoose }: { profiles: ProfileEntry[]; profileId: string | null; allowNone: boolean; onChoose: (profile: ProfileEntry | null) => void }) {
  const t = useT();
  return (
    <div className="zs-profile-grid" data-testid="profile-cards">
      {allowNone && (
        <button type="button" className={profileId === null ? 'zs-profile-card chosen' : 'zs-profile-card'} onClick={() => onChoose(null)}>
          <div className="zs-card-title">{t('wf.detail.noBrowser')}</div>
          <div className="zs-card-sub">Headless / API only</div>
        </button>
      )}
      {profiles.map((profile) => (
        <button
          type="button"
          key={profile.id}
          className={profile.id === profileId ? 'zs-profile-card chosen' : 'zs-profile-card'}
          onClick={() => onChoose(profile)}
        >
          <div className="zs-card-title">
            {profile.id === profileId && <Icon name="check" style={{ fontSize: 14 }} />} {profile.name}
          </div>
          <div className="zs-card-sub">{engineLabel(profile.browserType)}</div>
        </button>
      ))}
    </div>
  );
}

export function FlowDetail(props: FlowDetailProps) {
  const { flow, flowJson, values, onValues, profiles, profileId, headless, keepTab } = props;
  const t = useT();
  const inputs = flow.inputs ?? [];
  const browserNeeded = needsBrowser(flowJson);
  const [changing, setChanging] = useState(false);
  const trustView = useTrustStore((state) => state.map[flow.id]);
  const locked = isLocked(trustView);
  const chosen = profiles.find((profile) => profile.id === profileId) ?? null;
  const { ready, hint } = formReadiness(inputs, values, browserNeeded, profileId, flowJson !== null);
  const collapsedGroups = useRunStore((state) => state.collapsedGroups);

  const run = () => {
    // The trust map may be stale; look again at the moment of the press.
    if (isLocked(useTrustStore.getState().map[flow.id])) {
      useTrustStore.getState().openReview(flow.id);
      return;
    }
    if (!ready || flowJson === null) return;
    props.onRun({ flowJson, values, profileId, headless, inputs, flowId: flow.id, keepTab });
  };

  const showGrid = changing || (!profileId && browserNeeded);
  return (
    <div className="zs-screen" data-testid="flow-detail" data-flow-id={flow.id}>
      <div className="zs-head">
        <button type="button" className="zs-btn" onClick={props.onBack}>
          <Icon name="arrow_back" />
          {t('wf.detail.back')}
        </button>
        <div>
          <h1>{displayTitle(flow)}</h1>
          <div className="zs-meta">
            {flow.id} · {inputs.length ? t('wf.card.inputs', { count: inputs.length }) : t('wf.card.noInputs')}
            {browserNeeded && ` · ${t('wf.detail.needsBrowser')}`}
          </div>
        </div>
      </div>
      <div className="zs-two-col">
        <div className="zs-section">
          <h2>
            {t('wf.detail.profile')}
            {browserNeeded && ' *'}
          </h2>
          {profiles.length === 0 ? (
            <div className="zs-card-sub">{t('wf.detail.noProfiles')}</div>
          ) : showGrid ? (
            <ProfileCards
              profiles={profiles}
              profileId={profileId}
              allowNone={!browserNeeded}
              onChoose={(profile) => {
                setChanging(false);
                chooseProfile(profile, props.onProfile);
              }}
            />
          ) : (
            <div className="zs-toolbar">
              <span data-testid="chosen-profile">{chosen ? chosen.name : t('wf.detail.noProfile')}</span>
              <button type="button" className="zs-btn" onClick={() => setChanging(true)}>
                {t('wf.detail.changeProfile')}
              </button>
            </div>
          )}
          {browserNeeded && profileId && (
            <>
              <label className="zs-toolbar">
                <input type="checkbox" checked={headless} onChange={(event) => props.onHeadless(event.target.checked)} />
                {t('wf.detail.headless')}
              </label>
              <label className="zs-toolbar" title={t('wf.detail.keepTabHint')}>
                <input type="checkbox" checked={keepTab} onChange={(event) => props.onKeepTab(event.target.checked)} />
                {t('wf.detail.keepTab')}
              </label>
            </>
          )}
          {inputs.length > 0 && <h2>{t('wf.detail.inputs')}</h2>}
          {inputs.map((input) => (
            <InputField key={input.name} input={input} value={values[input.name]} onChange={(value) => onValues({ ...values, [input.name]: value })} onSubmit={run} />
          ))}
          <div className="zs-toolbar">
            {locked ? (
              <button type="button" className="zs-btn primary" data-testid="run-button" {...focusSlot(RUN_FOCUS_SLOT)} onClick={run}>
                <Icon name="lock" />
                {t('flowTrust.review')}
              </button>
            ) : (
              <button type="button" className="zs-btn primary" data-testid="run-button" disabled={!ready} {...focusSlot(RUN_FOCUS_SLOT)} onClick={run}>
                {t('wf.detail.run')} <span className="zs-card-sub">{isMac() ? '⌘↵' : 'Ctrl+↵'}</span>
              </button>
            )}
            {!locked && hint && <span className="zs-card-sub" data-testid="run-hint">{t(hint)}</span>}
          </div>
        </div>
        <div className="zs-section">
          <FlowPreview flowId={flow.id} flowJson={flowJson} collapsedGroups={collapsedGroups} onToggleGroup={toggleGroup} />
          <RecentRuns flowId={flow.id} />
        </div>
      </div>
    </div>
  );
}

const RECENT_RUN_LIMIT = 10;

function RecentRuns({ flowId }: { flowId: string }) {
  const t = useT();
  const openRuns = useShellStore((state) => state.openRuns);
  const [runs, setRuns] = useState<ExecutionRow[] | null>(null);
  const load = useCallback(() => {
    workerRoutes.listExecutions({ flow_id: flowId, limit: RECENT_RUN_LIMIT }).then(
      (page) => setRuns(page.executions),
      () => undefined,
    );
  }, [flowId]);
  useEffect(load, [load]);
  useExecutionStream((event) => {
    if (event.flow_id === undefined || event.flow_id === null || event.flow_id === flowId) load();
  });
  if (!runs || runs.length === 0) return <div />;
  return (
    <div className="zs-section" data-testid="recent-runs">
      <div className="zs-toolbar">
        <h2>{t('exec.recent.title')}</h2>
        <div className="zs-spacer" />
        <button type="button" className="zs-btn" onClick={() => openRuns(flowId, null)}>
          {t('dash.recent.viewAll')}
        </button>
      </div>
      {runs.map((run) => (
        <RunRow key={run.run_id} run={run} onOpen={() => openRuns(flowId, run.run_id)} />
      ))}
    </div>
  );
}

export function storedLastProfile(): string | null {
  return readStored(LAST_PROFILE_STORAGE_KEY);
}
