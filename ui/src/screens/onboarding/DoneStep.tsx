// Step 8: the summary, and the button that ends the wizard.
import { useT } from '../../i18n';
import { StepFooter } from './OnboardingParts';
import { useOnboardingStore } from './onboardingStore';
import { Icon } from '../../shell/Icon';

export function DoneStep({ onFinish }: { onFinish: () => void }) {
  const t = useT();
  const ranSample = useOnboardingStore((state) => state.workflowRunResult !== null);
  return (
    <>
      <div className="ob-done">
        <Icon name="check_circle" className="ob-done-badge" />
        <h2 className="ob-title">{t('ob.step7.title')}</h2>
        <p data-testid="done-text">{ranSample ? t('ob.step7.withResult') : t('ob.step7.withoutResult')}</p>
      </div>
      <StepFooter primary={{ label: t('ob.step7.finish'), onClick: onFinish }} />
    </>
  );
}
