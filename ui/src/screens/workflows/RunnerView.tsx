// The runner view: starts a run through the application, shows the run state that its "runner-event" stream
// fills (runEvents.ts) on the live flow diagram and lets the user stop, clear, answer the run's prompts and
// re-run up to a chosen step. The side panel beside the diagram explains the selected step and shows the
// browser, the result, the log and the API.
import { useCallback, useMemo, useEffect, useRef, useState } from 'react';
import { invoke, signalRun } from './runCommands';
import { closeFollowedRun, followRun, stopFollowedRun } from './followedRun';
import { errorText } from '../../bridge';
import { useT } from '../../i18n';
import type { ProfileEntry } from '../../shell/types';
import type { RunRequest } from './FlowDetail';
import { ProfileCards, RUN_FOCUS_SLOT, chooseProfile, formReadiness, toggleCollapsedGroup } from './FlowDetail';
import { InputField } from './InputField';
import { Lightbox } from './Lightbox';
import { Modal } from './Modal';
import { RunnerPanel, type PanelStep } from './RunnerPanel';
import { runEventsListening } from './runEvents';
import { flowName, lastDoneIndex, makeRunId, needsBrowser, nodeKey, runToLabel, runToPlan, useRunStore } from './runState';
import { DiagramCanvas } from '../diagram/DiagramCanvas';
import { buildDiagramItems, buildDiagramLayout, diagramEntries, type DiagramLayout } from '../diagram/diagramItems';
import { nodeIcon } from '../diagram/nodeLook';
import { applySavedPositions } from '../diagram/savedPositions';
import { Icon } from '../../shell/Icon';
import { focusSlot } from '../../shell/focusSlot';
import './runner.css';

// The steps the side panel can explain: every node of the flow, by id.
export function panelSteps(diagram: DiagramLayout): Map<string, PanelStep> {
  const steps = new Map<string, PanelStep>();
  for (const node of diagram.layout.graph.nodes.values()) {
    const params = node.params && typeof node.params === 'object' && !Array.isArray(node.params) ? node.params : {};
    steps.set(node.id, {
      id: node.id,
      type: typeof node.type === 'string' ? node.type : '',
      label: typeof node.label === 'string' ? node.label : '',
      icon: nodeIcon(node),
      params,
      note: typeof node.note === 'string' ? node.note : '',
    });
  }
  return steps;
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
  const browserNeeded = needsBrowser(request.flowJson);

  const launch = (fields: { values: Record<string, unknown>; profileId: string | null; headless: boolean; keepTab: boolean }) => {
    const store = useRunStore.getState();
    store.reset();
    const runId = makeRunId();
    store.patch({ flowJson: request.flowJson, runId, status: 'running', running: true });
    followRun(request);
    // A run starts only once its events have a listener, or the diagram would miss the steps they announce.
    void runEventsListening()
      .then(() =>
        invoke('run_workflow_json', {
          flowJson: request.flowJson,
          runId,
          inputVars: Object.keys(fields.values).length ? fields.values : null,
          profileId: fields.profileId,
          headlessOverride: fields.headless,
          keepTab: fields.keepTab,
        }),
      )
      .catch((error) => {
        console.error('run_workflow_json failed', error);
        useRunStore.getState().patch({ status: 'error', running: false, failure: errorText(error) });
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

  // The pill says the run stopped at once; what the worker answers to the stop (its last end event) keeps it so.
  const stop = stopFollowedRun;
  // A cleared run is closed and no longer followed; the view stays, to run its flow again.
  const clear = closeFollowedRun;

  // The live diagram: thumbnails of the steps that sent a screenshot, the run's states and the run target.
  const screenshotIds = useMemo(() => new Set(Object.keys(run.screenshots)), [run.screenshots]);
  const diagram = useMemo(() => buildDiagramLayout(request.flowJson, run.collapsedGroups, true, screenshotIds), [request.flowJson, run.collapsedGroups, screenshotIds]);
  const steps = useMemo(() => panelSteps(diagram), [diagram]);
  const entries = useMemo(() => diagramEntries(diagram), [diagram]);
  const lastDone = lastDoneIndex(entries, run.nstate);

  const runTo = useCallback(
    (entryId: string) => {
      const state = useRunStore.getState();
      const index = entries.indexOf(entryId);
      if (!state.runId || index < 0) return;
      const plan = runToPlan(entries, index, lastDoneIndex(entries, state.nstate));
      const nstate = { ...state.nstate };
      for (const key of plan.reset) nstate[key] = 'idle';
      state.patch({ nstate, runTargetId: entryId, runTargetIter: null, status: 'running', running: true });
      signalRun(state.runId, plan.signal).catch(() => useRunStore.getState().patch({ status: 'error', running: false }));
    },
    [entries],
  );
  const runToText = useCallback(
    (entryId: string) => {
      const label = runToLabel(entries.indexOf(entryId), lastDone);
      return t(label.key, label.count !== undefined ? { count: label.count } : undefined);
    },
    [entries, lastDone, t],
  );
  // Run-to-here is offered only while the worker holds the run: a signal to a run it let go reaches nothing, and
  // the run would read as running for good.
  const runToOffered = run.runId !== null && run.live;
  const toggleGroup = toggleCollapsedGroup;
  const { items, edges } = useMemo(() => {
    const built = buildDiagramItems({
      diagram,
      runTo: runToOffered ? runTo : null,
      runToText,
      runTargetId: run.runTargetId,
      runTargetIter: run.runTargetIter,
      states: run.nstate,
      onToggleGroup: toggleGroup,
    });
    return { items: request.flowId ? applySavedPositions(built.items, request.flowId) : built.items, edges: built.edges };
  }, [diagram, runTo, runToOffered, runToText, run.runTargetId, run.runTargetIter, run.nstate, toggleGroup, request.flowId]);
  const thumbnails = useMemo(
    () => Object.fromEntries(Object.entries(run.screenshots).map(([key, data]) => [key, `data:image/jpeg;base64,${data}`])),
    [run.screenshots],
  );
  const select = useCallback((nodeId: string, iter: number | null) => useRunStore.getState().patch({ selectedNodeId: nodeId, selectedIter: iter }), []);
  const openImage = useCallback((src: string) => useRunStore.getState().patch({ lightboxSrc: src }), []);

  // The run's prompts (sign in, a pause for the user) can be closed without answering, so that "Dừng" stays
  // within reach; the paused status then opens the prompt again. A new prompt of the run always shows.
  const [promptHidden, setPromptHidden] = useState(false);
  useEffect(() => setPromptHidden(false), [run.loginModal, run.humanPauseMessage]);
  const hidePrompt = useCallback(() => setPromptHidden(true), []);
  const promptWaiting = promptHidden && (run.loginModal !== null || run.humanPauseMessage !== null);

  const statusText = run.paused ? t('runner.status.paused') : t(`runner.status.${run.status}`);
  const { ready } = formReadiness(request.inputs, values, browserNeeded, profileId);
  return (
    <div className="runner-root" data-testid="runner-view">
      {/* The view's heading, for a screen reader's outline: the toolbar shows the flow's id, the diagram its steps. */}
      <h1 className="visually-hidden">{flowName(request.flowJson) || request.flowId}</h1>
      <div className="runner-toolbar">
        <button type="button" className="zs-btn" title={t('runner.toolbar.backTitle')} onClick={() => onBack(run.running)}>
          <Icon name="arrow_back" />
          {t('runner.toolbar.back')}
        </button>
        {run.running ? (
          <button type="button" className="zs-btn danger" title={t('runner.toolbar.stopTitle')} data-testid="stop-button" {...focusSlot(RUN_FOCUS_SLOT)} onClick={stop}>
            {t('runner.toolbar.stop')}
          </button>
        ) : (
          <button
            type="button"
            className={panelOpen ? 'zs-btn primary' : 'zs-btn'}
            title={t('runner.toolbar.runInputsTitle')}
            aria-expanded={panelOpen}
            {...focusSlot(RUN_FOCUS_SLOT)}
            onClick={() => setPanelOpen((open) => !open)}
          >
            {t('runner.toolbar.run')}
          </button>
        )}
        <button type="button" className="zs-btn" title={t('runner.toolbar.resetTitle')} onClick={clear}>
          {t('runner.toolbar.reset')}
        </button>
        {promptWaiting ? (
          <button
            type="button"
            className={`zs-pill zs-pill-button ${run.status}`}
            data-testid="run-status"
            data-status={run.status}
            title={t('runner.status.reopenPrompt')}
            onClick={() => setPromptHidden(false)}
          >
            {statusText}
          </button>
        ) : (
          <span className={`zs-pill ${run.status}`} data-testid="run-status" data-status={run.status}>
            {statusText}
          </span>
        )}
        <span className="zs-card-sub mono">{request.flowId}</span>
      </div>
      <div className="runner-body">
        {panelOpen && (
          <aside className="runner-inputs" data-testid="runner-inputs">
            <div className="zs-toolbar">
              <strong>{request.flowId}</strong>
              <div className="zs-spacer" />
              <button type="button" className="zs-icon-btn" title={t('common.close')} aria-label={t('common.close')} {...focusSlot(RUN_FOCUS_SLOT)} onClick={() => setPanelOpen(false)}>
                <Icon name="close" />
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
              {...focusSlot(RUN_FOCUS_SLOT)}
              onClick={() => {
                setPanelOpen(false);
                launch({ values, profileId, headless, keepTab });
              }}
            >
              Run All
            </button>
          </aside>
        )}
        <div className="runner-diagram" data-testid="run-steps">
          <DiagramCanvas
            items={items}
            edges={edges}
            preview={false}
            replay={false}
            draggable={false}
            selectedKey={run.selectedNodeId ? nodeKey(run.selectedNodeId, run.selectedIter) : null}
            onSelect={select}
            thumbnails={thumbnails}
            onOpenImage={openImage}
            testId="live-canvas"
          />
        </div>
        <RunnerPanel flowId={request.flowId} steps={steps} inputs={request.inputs} values={values} profileId={profileId} />
      </div>
      {run.loginModal && !promptHidden && (
        <Modal level="screen" title="Login Required" onClose={hidePrompt} testId="login-prompt">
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
      {run.humanPauseMessage !== null && !promptHidden && (
        <Modal level="screen" title="Paused" onClose={hidePrompt} testId="pause-prompt">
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
      <Lightbox />
    </div>
  );
}
