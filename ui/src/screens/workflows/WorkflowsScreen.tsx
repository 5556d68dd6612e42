// The Workflows page: the flow list, a flow's detail form, and the runner view, with a run kept going in the
// background while the list is shown.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke } from '../../bridge';
import { useShellStore } from '../../shell/store';
import type { FlowFileSummary, ProfileEntry } from '../../shell/types';
import '../screens.css';
import { FlowDetail, storedLastProfile, type RunRequest } from './FlowDetail';
import { FlowList } from './FlowList';
import { RunnerView } from './RunnerView';
import { closeFollowedRun, mayStartAnotherRun, setFollowedRunShown, takeShowRequest, useFollowedRun } from './followedRun';
import { followedProfile, initialInputValues, startingProfile, valuesAfterLoad } from './flowList';
import { declaredInputs } from './inputs';
import { useRunStore } from './runState';
import { ReviewDialog } from './ReviewDialog';

type View = { kind: 'list' } | { kind: 'detail'; flow: FlowFileSummary } | { kind: 'runner'; request: RunRequest; start: boolean };

// The run request of a run handed over by the Runs screen: its flow, its inputs as the flow declares them, its
// values and profile; shown at once, in the foreground and with the tab closed afterwards.
export function rerunRequest(rerun: { flowJson?: unknown; vars?: Record<string, unknown>; profileId?: string | null }): RunRequest {
  const json = rerun.flowJson ?? null;
  const id = String((json as { id?: unknown } | null)?.id ?? '');
  return { flowJson: json, values: rerun.vars ?? {}, profileId: rerun.profileId ?? null, headless: false, inputs: declaredInputs(json), flowId: id, keepTab: false };
}

export default function WorkflowsScreen() {
  const pendingFlowId = useShellStore((state) => state.pendingFlowId);
  const pendingRerun = useShellStore((state) => state.pendingRerun);
  const outsideFlow = useShellStore((state) => state.outsideFlow);
  const resetKey = useShellStore((state) => state.workflowsListReset);
  const [view, setView] = useState<View>({ kind: 'list' });
  const [flowJson, setFlowJson] = useState<unknown>(null);
  const [values, setValues] = useState<Record<string, unknown>>({});
  const [profiles, setProfiles] = useState<ProfileEntry[]>([]);
  const [profileId, setProfileId] = useState<string | null>(null);
  const [headless, setHeadless] = useState(false);
  const [keepTab, setKeepTab] = useState(false);
  const [listError, setListError] = useState('');
  const followed = useFollowedRun((state) => state.request);
  const showAsked = useFollowedRun((state) => state.showAsked);

  const profilesLoaded = useCallback((list: ProfileEntry[]) => {
    setProfiles(list);
    const chosen = startingProfile(list, storedLastProfile());
    setProfileId(chosen ? chosen.id : null);
    setHeadless(chosen ? chosen.headlessOverride === true : false);
  }, []);

  // The screen reads its own list when it loads, but profiles can change while it is shown: the onboarding wizard
  // creates the first one above it, and an agent changes one through the live stream. Every such change reaches
  // the shell's list, which the form follows.
  const shellProfiles = useShellStore((state) => state.profiles);
  const followedShellProfiles = useRef(shellProfiles);
  useEffect(() => {
    if (followedShellProfiles.current === shellProfiles) return;
    followedShellProfiles.current = shellProfiles;
    const chosen = followedProfile(shellProfiles, profileId, profiles.length, storedLastProfile());
    setProfiles(shellProfiles);
    if ((chosen?.id ?? null) === profileId) return;
    setProfileId(chosen ? chosen.id : null);
    setHeadless(chosen ? chosen.headlessOverride === true : false);
  }, [shellProfiles, profileId, profiles.length]);

  // Counts the flows opened, so that a file that arrives after another flow was opened is not taken for it.
  const openedFlows = useRef(0);
  const openFlow = useCallback((flow: FlowFileSummary) => {
    const opening = ++openedFlows.current;
    const opened = initialInputValues(flow.inputs ?? [], null);
    setListError('');
    setFlowJson(null);
    setValues(opened);
    setView({ kind: 'detail', flow });
    invoke('load_flow_file', { flowId: flow.id }).then(
      (json) => {
        if (opening !== openedFlows.current) return;
        setFlowJson(json);
        // What was typed while the file loaded stays.
        setValues((current) => valuesAfterLoad(opened, current, initialInputValues(flow.inputs ?? [], json)));
      },
      (failure) => {
        if (opening === openedFlows.current) setListError(errorText(failure));
      },
    );
  }, []);

  // Going back to the list: a run in progress continues in the background, where its banner follows it;
  // otherwise it is closed.
  const backToList = useCallback(() => {
    if (!useRunStore.getState().running) closeFollowedRun();
    useShellStore.getState().setOutsideFlow(null);
    setView({ kind: 'list' });
  }, []);

  const startRun = (request: RunRequest) => {
    if (mayStartAnotherRun()) setView({ kind: 'runner', request, start: true });
  };

  // A banner or a notice asked for the followed run's view: shown as it stands, without starting anything.
  useEffect(() => {
    if (!showAsked) return;
    const request = takeShowRequest();
    if (request) setView({ kind: 'runner', request, start: false });
  }, [showAsked]);

  // The banner stands wherever the followed run's own view is not shown.
  const viewingFollowed = view.kind === 'runner' && view.request === followed;
  useEffect(() => setFollowedRunShown(viewingFollowed), [viewingFollowed]);
  useEffect(() => () => setFollowedRunShown(false), []);

  // The Workflows button pressed again: the form or runner closes and the list returns.
  const firstReset = useRef(resetKey);
  useEffect(() => {
    if (resetKey === firstReset.current) return;
    firstReset.current = resetKey;
    setView((current) => {
      if (current.kind === 'runner') backToList();
      return { kind: 'list' };
    });
  }, [resetKey, backToList]);

  // A run handed over by the Runs screen starts at once.
  useEffect(() => {
    if (!pendingRerun) return;
    useShellStore.getState().consumePendingRerun();
    startRun(rerunRequest(pendingRerun as Parameters<typeof rerunRequest>[0]));
  }, [pendingRerun]);

  // A flow opened from outside (Settings' model list) is shown without starting a run.
  useEffect(() => {
    if (!outsideFlow || typeof outsideFlow !== 'object') return;
    const json = outsideFlow as { id?: unknown };
    const id = String(json.id ?? '');
    setView({ kind: 'runner', request: { flowJson: outsideFlow, values: {}, profileId: null, headless: false, inputs: declaredInputs(outsideFlow), flowId: id, keepTab: false }, start: false });
  }, [outsideFlow]);

  return (
    <>
      {view.kind === 'list' && (
        <>
          {listError && <div className="zs-error-line zs-screen">{listError}</div>}
          <FlowList
            onOpen={openFlow}
            onDeleted={(flowId) => setView((current) => (current.kind === 'detail' && current.flow.id === flowId ? { kind: 'list' } : current))}
            pendingFlowId={pendingFlowId}
            onPendingConsumed={() => useShellStore.getState().consumePendingFlow()}
            onProfiles={profilesLoaded}
          />
        </>
      )}
      {view.kind === 'detail' && (
        <FlowDetail
          flow={view.flow}
          flowJson={flowJson}
          values={values}
          onValues={setValues}
          profiles={profiles}
          profileId={profileId}
          onProfile={(id, flag) => {
            setProfileId(id);
            setHeadless(flag ?? false);
          }}
          headless={headless}
          onHeadless={setHeadless}
          keepTab={keepTab}
          onKeepTab={setKeepTab}
          onBack={() => {
            setListError('');
            setView({ kind: 'list' });
          }}
          onRun={startRun}
        />
      )}
      {view.kind === 'runner' && (
        <RunnerView
          request={view.request}
          start={view.start}
          onStarted={() => undefined}
          profiles={profiles}
          onBack={backToList}
        />
      )}
      <ReviewDialog />
    </>
  );
}
