// The runner view: starts a run through the application, follows its "runner-event" stream and lets the
// user stop, clear, answer the run's prompts and re-run up to a chosen step. The flow diagram and the side
// panel are drawn by their own components; this view lists the flow's steps with their states.
import { useEffect, useMemo, useRef, useState } from 'react';
import { invoke, signalRun, stopRun, useBridgeEvent } from './runCommands';
import { useT } from '../../i18n';
import type { ProfileEntry } from '../../shell/types';
import type { RunRequest } from './FlowDetail';
import { ProfileCards, chooseProfile, formReadiness } from './FlowDetail';
import { InputField } from './InputField';
import { Modal } from './Modal';
import { lastDoneIndex, makeRunId, needsBrowser, nodeKey, runToLabel, runToPlan, useRunStore } from './runState';

// The steps of a flow in document order, by node id.
export function flowSteps(flowJson: unknown): { id: string; label: string }[] {
  const nodes = (flowJson as { nodes?: unknown } | null)?.nodes;
  const list = Array.isArray(nodes)
    ? nodes
    : nodes && typeof nodes === 'object'
      ? Object.entries(nodes as Record<string, unknown>).map(([id, node]) => ({ id, ...(node as object) }))
      : [];
  return list
    .map((node) => node as { id?: unknown; type?: unknown; label?: unknown; title?: unknown })
    .filter((node) => typeof node.id === 'string' && node.id)
    .map((node) => ({
      id: node.id as string,
      label: String(node.label ?? node.title ?? node.type ?? node.id),
    }));
}

export interface RunnerViewProps {
  request: RunRequest;
  // True when the view must start the request's run when it appears.
  start: boolean;
  onStarted: () => void;
  profiles: ProfileEntry[];
  onBack: (running: boolean) => void;
}

export function RunnerView({ request, start, onStarted, profiles, onBack }: RunnerViewProps) {
  const t = useT();
  const run = useRunStore();
  const [panelOpen, setPanelOpen] = useState(false);
  const [values, setValues] = useState(request.values);
  const [profileId, setProfileId] = useState(request.profileId);
  const [headless, setHeadless] = useState(request.headless);
  const [keepTab, setKeepTab] = useState(request.keepTab);
  const started = useRef(false);
  const steps = useMemo(() => flowSteps(request.flowJson), [request.flowJson]);
  const browserNeeded = needsBrowser(request.flowJson);

  useBridgeEvent('runner-event', (record) => useRunStore.getState().apply(record.payload));

  const launch = (fields: { values: Record<string, unknown>; profileId: string | null; headless: boolean; keepTab: boolean }) => {
    const store = useRunStore.getState();
    store.reset();
    const runId = makeRunId();
    store.patch({ flowJson: request.flowJson, runId, status: 'running', running: true });
    invoke('run_workflow_json', {
      flowJson: request.flowJson,
      runId,
      inputVars: Object.keys(fields.values).length ? fields.values : null,
      profileId: fields.profileId,
      headlessOverride: fields.headless,
      keepTab: fields.keepTab,
    }).catch((error) => {
      console.error('run_workflow_json failed', error);
      useRunStore.getState().patch({ status: 'error', running: false });
    });
  };

  useEffect(() => {
    useRunStore.getState().setFlow(request.flowJson);
    if (start && !started.current) {
      started.current = true;
      onStarted();
      launch({ values: request.values, profileId: request.profileId, headless: request.headless, keepTab: request.keepTab });
    }
    // The run state belongs to the request shown; a new request replaces it.
  }, [request]);

  const stop = () => {
    if (run.runId) stopRun(run.runId).catch((error) => console.warn('stop failed', error));
    useRunStore.getState().patch({ running: false, status: 'idle' });
  };
  const clear = () => {
    if (run.runId) signalRun(run.runId, 'close').catch(() => undefined);
    useRunStore.getState().reset();
  };

  const keys = steps.map((step) => step.id);
  const lastDone = lastDoneIndex(keys, run.nstate);
  const runTo = (index: number) => {
    const runId = useRunStore.getState().runId;
    if (!runId) return;
    const plan = runToPlan(keys, index, lastDone);
    const nstate = { ...useRunStore.getState().nstate };
    for (const key of plan.reset) nstate[key] = 'idle';
    useRunStore.getState().patch({ nstate, runTargetId: keys[index], status: 'running', running: true });
    signalRun(runId, plan.signal).catch(() => useRunStore.getState().patch({ status: 'error', running: false }));
  };

  const statusText = run.paused ? t('runner.status.paused') : t(`runner.status.${run.status}`);
  const { ready } = formReadiness(request.inputs, values, browserNeeded, profileId);
  return (
    <div className="zs-screen" data-testid="runner-view">
      <div className="zs-toolbar">
        <button type="button" className="zs-btn" title={t('runner.toolbar.backTitle')} onClick={() => onBack(run.running)}>
          <span className="material-symbols-outlined">arrow_back</span>
          {t('runner.toolbar.back')}
        </button>
        {run.running ? (
          <button type="button" className="zs-btn danger" title={t('runner.toolbar.stopTitle')} data-testid="stop-button" onClick={stop}>
            {t('runner.toolbar.stop')}
          </button>
        ) : (
          <button type="button" className={panelOpen ? 'zs-btn primary' : 'zs-btn'} title={t('runner.toolbar.runInputsTitle')} onClick={() => setPanelOpen((open) => !open)}>
            {t('runner.toolbar.run')}
          </button>
        )}
        <button type="button" className="zs-btn" title={t('runner.toolbar.resetTitle')} onClick={clear}>
          {t('runner.toolbar.reset')}
        </button>
        <span className={`zs-pill ${run.status}`} data-testid="run-status" data-status={run.status}>
          {statusText}
        </span>
        <span className="zs-card-sub mono">{request.flowId}</span>
      </div>
      <div className="zs-two-col">
        <div className="zs-section">
          {panelOpen && (
            <div className="zs-section zs-banner" style={{ flexDirection: 'column', alignItems: 'stretch' }}>
              <div className="zs-toolbar">
                <strong>{request.flowId}</strong>
                <div className="zs-spacer" />
                <button type="button" className="zs-icon-btn" title="Close panel" onClick={() => setPanelOpen(false)}>
                  <span className="material-symbols-outlined">close</span>
                </button>
              </div>
              {browserNeeded && (
                <>
                  <strong>Browser Profile *</strong>
                  <ProfileCards
                    profiles={profiles}
                    profileId={profileId}
                    allowNone={false}
                    onChoose={(profile) =>
                      chooseProfile(profile, (id, flag) => {
                        setProfileId(id);
                        if (flag !== null) setHeadless(flag);
                      })
                    }
                  />
                  {profileId && (
                    <>
                      <label className="zs-toolbar">
                        <input type="checkbox" checked={headless} onChange={(event) => setHeadless(event.target.checked)} /> Run headless
                      </label>
                      <label className="zs-toolbar" title={t('wf.detail.keepTabHint')}>
                        <input type="checkbox" checked={keepTab} onChange={(event) => setKeepTab(event.target.checked)} /> {t('wf.detail.keepTab')}
                      </label>
                    </>
                  )}
                </>
              )}
              <strong>Flow Inputs</strong>
              {request.inputs.map((input) => (
                <InputField key={input.name} input={input} value={values[input.name]} onChange={(value) => setValues({ ...values, [input.name]: value })} />
              ))}
              <button
                type="button"
                className="zs-btn primary"
                disabled={!ready}
                onClick={() => {
                  setPanelOpen(false);
                  launch({ values, profileId, headless, keepTab });
                }}
              >
                Run All
              </button>
            </div>
          )}
          <div className="zs-section" data-testid="run-steps">
            {steps.map((step, index) => {
              const state = run.nstate[step.id] ?? 'idle';
              const label = runToLabel(index, lastDone);
              const rounds = run.iterCounts[step.id];
              return (
                <div key={step.id} className="zs-banner" data-step={step.id} data-state={state}>
                  <span className={`zs-pill ${state === 'running' ? 'running' : state}`}>{state}</span>
                  <span style={{ flex: 1 }}>
                    {step.label}
                    {rounds ? ` ×${rounds}` : ''}
                    {run.nodeDetails[nodeKey(step.id)]?.error && <span className="zs-error-line"> {run.nodeDetails[nodeKey(step.id)]?.error}</span>}
                  </span>
                  <button type="button" className="zs-btn" disabled={!run.runId || run.running} onClick={() => runTo(index)}>
                    {t(label.key, label.count !== undefined ? { count: label.count } : undefined)}
                  </button>
                </div>
              );
            })}
          </div>
        </div>
        <div className="zs-section">
          {run.liveScreenshot && <img alt="" src={`data:image/jpeg;base64,${run.liveScreenshot}`} style={{ maxWidth: '100%', borderRadius: 8 }} />}
          {run.flowOutput !== null && run.flowOutput !== undefined && (
            <pre className="zs-log" data-testid="flow-output">
              {JSON.stringify(run.flowOutput, null, 2)}
            </pre>
          )}
          <div className="zs-log" data-testid="run-log">
            {run.logs.map((entry, index) => (
              <div key={index}>{entry.message}</div>
            ))}
          </div>
        </div>
      </div>
      {run.loginModal && (
        <Modal title="Login Required" onClose={() => undefined}>
          <div>
            {run.loginModal.platform && `${run.loginModal.platform}: `}
            {run.loginModal.message || 'Please log in to continue.'}
          </div>
          <button
            type="button"
            className="zs-btn primary"
            onClick={() => {
              if (run.runId) signalRun(run.runId, 'confirm_login').catch(() => undefined);
              useRunStore.getState().patch({ loginModal: null, paused: false });
            }}
          >
            Done — Continue
          </button>
        </Modal>
      )}
      {run.humanPauseMessage !== null && (
        <Modal title="Paused" onClose={() => undefined}>
          <div>{run.humanPauseMessage}</div>
          <button
            type="button"
            className="zs-btn primary"
            onClick={() => {
              if (run.runId) signalRun(run.runId, 'confirm_human_pause').catch(() => undefined);
              useRunStore.getState().patch({ humanPauseMessage: null, paused: false });
            }}
          >
            Continue
          </button>
        </Modal>
      )}
    </div>
  );
}
