// Step 4: a real run of one of the sample flows, in a visible browser of the chosen profile.
import { useEffect, useState } from 'react';
import { errorText, invoke } from '../../bridge';
import { useT } from '../../i18n';
import type { ProfileEntry } from '../../shell/types';
import { segment, workerClient } from '../../worker/client';
import { StepFooter, StepHeading } from './OnboardingParts';
import {
  DEFAULT_DEMO_QUERY,
  SAMPLE_FLOWS,
  SAMPLE_RUN_TIMEOUT_MS,
  readSampleReply,
  sampleFlow,
  sampleOutcome,
  sampleRunBody,
  type SampleFlow,
} from './onboardingRules';
import { useOnboardingStore } from './onboardingStore';
import { Icon } from '../../shell/Icon';

// Posts the run and waits for its end; no retry, since the run drives a browser the user watches.
async function runSample(sample: SampleFlow, profileId: string, input: string): Promise<Record<string, unknown>> {
  const response = await workerClient.raw(
    `/runner/run-flow/${segment(sample.id)}/sync`,
    { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(sampleRunBody(sample, profileId, input)) },
    SAMPLE_RUN_TIMEOUT_MS,
  );
  const reply = readSampleReply(response.status, await response.text());
  if (!reply.ok) throw reply.message;
  return reply.output;
}

export function SampleRunStep() {
  const t = useT();
  const storedProfileId = useOnboardingStore((state) => state.profileId);
  const choice = useOnboardingStore((state) => state.workflowChoice);
  const result = useOnboardingStore((state) => state.workflowRunResult);
  const [profiles, setProfiles] = useState<ProfileEntry[]>([]);
  const [profileId, setProfileId] = useState<string | null>(storedProfileId);
  const [query, setQuery] = useState(DEFAULT_DEMO_QUERY);
  const [prompt, setPrompt] = useState('');
  const [running, setRunning] = useState(false);
  const [error, setError] = useState('');

  useEffect(() => {
    let shown = true;
    invoke<ProfileEntry[]>('list_profiles').then(
      (answer) => {
        if (!shown) return;
        const list = Array.isArray(answer) ? answer : [];
        setProfiles(list);
        setProfileId((current) => (current && list.some((profile) => profile.id === current) ? current : (list[0]?.id ?? null)));
      },
      () => undefined,
    );
    return () => {
      shown = false;
    };
  }, []);

  const sample = sampleFlow(choice);
  const input = sample.kind === 'demo' ? query : prompt;
  const canRun = !running && profileId !== null && input.trim() !== '';
  const outcome = sampleOutcome(sample, result);

  const pick = (id: SampleFlow['id']) => {
    useOnboardingStore.getState().setWorkflowChoice(id);
    setError('');
  };
  const run = async () => {
    if (!canRun || profileId === null) return;
    setRunning(true);
    setError('');
    try {
      const output = await runSample(sample, profileId, input);
      useOnboardingStore.getState().setWorkflowRunResult(output);
      const shown = sampleOutcome(sample, output).error;
      if (shown) setError(t('ob.workflow.error', { message: shown }));
    } catch (failure) {
      setError(t('ob.workflow.error', { message: errorText(failure) }));
    } finally {
      setRunning(false);
    }
  };

  const field =
    sample.kind === 'demo'
      ? { label: t('ob.workflow.queryLabel'), placeholder: t('ob.workflow.queryPlaceholder'), value: query, set: setQuery }
      : { label: t('ob.workflow.promptLabel'), placeholder: t('ob.workflow.promptPlaceholder'), value: prompt, set: setPrompt };

  return (
    <>
      <StepHeading title={t('ob.workflow.title')} subtitle={t('ob.workflow.subtitle')} />
      {profiles.length > 1 && (
        <label className="ob-field">
          <span className="field-label">{t('ob.workflow.profileLabel')}</span>
          <select className="select" data-field="profile" value={profileId ?? ''} onChange={(event) => setProfileId(event.target.value)}>
            {profiles.map((profile) => (
              <option key={profile.id} value={profile.id}>
                {profile.name || profile.id}
              </option>
            ))}
          </select>
        </label>
      )}
      <div className="ob-samples">
        {SAMPLE_FLOWS.map((flow) => (
          <button
            key={flow.id}
            type="button"
            className={flow.id === sample.id ? 'ob-sample active' : 'ob-sample'}
            aria-pressed={flow.id === sample.id}
            data-sample={flow.id}
            disabled={running}
            onClick={() => pick(flow.id)}
          >
            <strong>{t(flow.labelKey)}</strong>
            <span className="small muted">{t(flow.hintKey)}</span>
          </button>
        ))}
      </div>
      <label className="ob-field">
        <span className="field-label">{field.label}</span>
        <div className="ob-run-row">
          <input
            className="input"
            data-field="sample-input"
            value={field.value}
            placeholder={field.placeholder}
            onChange={(event) => field.set(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === 'Enter') void run();
            }}
          />
          {/* While the run goes on the button stays where the focus is and only refuses: disabled, it would drop the
              focus to the page's body. */}
          <button
            type="button"
            className="btn btn-secondary"
            data-action="run-sample"
            disabled={!running && !canRun}
            aria-disabled={running || undefined}
            onClick={() => void run()}
          >
            {running ? t('ob.workflow.running') : t('ob.workflow.runButton')}
          </button>
        </div>
      </label>
      {running && sample.kind === 'demo' && <p className="small ob-hint">{t('ob.workflow.captchaHint')}</p>}
      {error && (
        <div className="ob-error" role="alert" data-testid="ob-error">
          {error}
        </div>
      )}
      {outcome.verification !== null && (
        <div className="ob-warning" data-testid="sample-verification">
          <Icon name="verified_user" />
          <span>{outcome.verification}</span>
        </div>
      )}
      {outcome.notAuthenticated && (
        <div className="ob-warning" data-testid="sample-sign-in">
          <Icon name="login" />
          <span>{t('ob.workflow.notAuthenticated', { site: sample.site })}</span>
        </div>
      )}
      {outcome.success && result && (
        <div className="ob-result" data-testid="sample-result">
          {sample.kind === 'demo' ? (
            <>
              <p>{t('ob.workflow.resultPage', { title: typeof result.title === 'string' && result.title ? result.title : '—' })}</p>
              <p className="small muted">{t('ob.workflow.resultShot', { path: String(result.screenshot_path) })}</p>
            </>
          ) : (
            <>
              <strong>{t('ob.workflow.resultTitle')}</strong>
              <p className="ob-response">{String(result.response)}</p>
            </>
          )}
        </div>
      )}
      <StepFooter back skip primary={{ label: t('ob.next'), disabled: !outcome.success, onClick: () => useOnboardingStore.getState().next() }} />
    </>
  );
}
