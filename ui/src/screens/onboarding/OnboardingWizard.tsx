// The onboarding wizard: eight steps over the whole window until it has been finished once, and again in
// replay mode from Settings. The shell mounts it always; it draws nothing while it is not needed.
import { useEffect, useRef, type ComponentType } from 'react';
import { useT } from '../../i18n';
import { useModalLayer } from '../dialogs/modalLayer';
import type { PageKey } from '../../shell/store';
import { AccountStep } from './AccountStep';
import { AgentStep } from './AgentStep';
import { DoneStep } from './DoneStep';
import { EngineStep } from './EngineStep';
import { ONBOARDING_STEPS, startStep, useOnboardingStore, wizardShown } from './onboardingStore';
import { PolicyStep } from './PolicyStep';
import { ProfileStep } from './ProfileStep';
import { SampleRunStep } from './SampleRunStep';
import { WelcomeStep } from './WelcomeStep';
import { Icon } from '../../shell/Icon';
import './onboarding.css';

const STEPS: Record<number, ComponentType> = {
  1: WelcomeStep,
  2: EngineStep,
  3: ProfileStep,
  4: SampleRunStep,
  5: AgentStep,
  6: AccountStep,
  7: PolicyStep,
};

export interface OnboardingWizardProps {
  // Called when the wizard ends (or was already finished when first shown) with the page to open.
  onEnd: (page: PageKey) => void;
}

export function OnboardingWizard({ onEnd }: OnboardingWizardProps) {
  const t = useT();
  const shown = useOnboardingStore(wizardShown);
  const step = useOnboardingStore((state) => state.step);
  const firstShown = useRef(false);
  // A modal layer without Escape: the wizard ends only through its own steps. The feedback button and the
  // dialogs it opens lie above it and stay live.
  const layer = useModalLayer();

  useEffect(() => {
    if (firstShown.current) return;
    firstShown.current = true;
    const state = useOnboardingStore.getState();
    if (!wizardShown(state)) {
      onEnd(state.postOnboardingDest);
      return;
    }
    // The step is not kept across reloads: a reload after the profile was set up resumes at the sample run.
    const start = startStep(state);
    if (start !== state.step) useOnboardingStore.setState({ step: start });
  }, [onEnd]);

  if (!shown) return null;

  const finish = () => {
    const destination = useOnboardingStore.getState().postOnboardingDest;
    useOnboardingStore.getState().complete();
    if (!wizardShown(useOnboardingStore.getState())) onEnd(destination);
  };
  const Step = STEPS[step];

  return (
    <div className="ob-shell" ref={layer} data-testid="onboarding" data-step={step}>
      <div className="ob-card" role="dialog" aria-modal="true" aria-labelledby="ob-brand">
        <div className="ob-top">
          <div className="ob-brand" id="ob-brand">
            <Icon name="hive" />
            Zolta
          </div>
          <div className="ob-step-label" data-testid="ob-step-label">
            {t('ob.stepLabel', { current: step, total: ONBOARDING_STEPS })}
          </div>
        </div>
        <div className="ob-rail" aria-hidden="true">
          {Array.from({ length: ONBOARDING_STEPS }, (_, index) => {
            const number = index + 1;
            const state = number < step ? 'done' : number === step ? 'current' : 'todo';
            return <span key={number} className={`ob-rail-seg ob-rail-${state}`} data-state={state} />;
          })}
        </div>
        <div className="ob-body" key={step}>
          {Step ? <Step /> : <DoneStep onFinish={finish} />}
        </div>
      </div>
    </div>
  );
}
