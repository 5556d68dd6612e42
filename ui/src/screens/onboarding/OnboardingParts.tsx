// Pieces every step of the onboarding wizard uses: the footer, an error with its report button, and the
// consent box that the policy step shares with the policy re-consent gate.
import { Fragment, type ReactNode } from 'react';
import { useT } from '../../i18n';
import { openFeedbackWithText } from '../notifications/feedbackStore';
import { emphasisRuns } from './onboardingRules';
import { useOnboardingStore } from './onboardingStore';
import { Icon } from '../../shell/Icon';

export interface PrimaryAction {
  label: string;
  onClick: () => void;
  disabled?: boolean;
}

export interface StepFooterProps {
  back?: boolean;
  // A skip button: `true` for the plain one, or its label and what it does before the wizard goes on.
  skip?: boolean | { label?: string; before?: () => void };
  primary?: PrimaryAction;
}

export function StepFooter({ back = false, skip = false, primary }: StepFooterProps) {
  const t = useT();
  const store = useOnboardingStore;
  const skipOptions = typeof skip === 'object' ? skip : {};
  return (
    <div className="ob-footer">
      {back && (
        <button type="button" className="btn btn-ghost" data-action="back" onClick={() => store.getState().back()}>
          {t('common.back')}
        </button>
      )}
      <span className="ob-footer-gap" />
      {skip !== false && (
        <button
          type="button"
          className="btn btn-secondary"
          data-action="skip"
          onClick={() => {
            skipOptions.before?.();
            store.getState().skip();
          }}
        >
          {skipOptions.label ?? t('ob.skip')}
        </button>
      )}
      {primary && (
        <button type="button" className="btn btn-primary" data-action="primary" disabled={primary.disabled} onClick={primary.onClick}>
          {primary.label}
        </button>
      )}
    </div>
  );
}

export function StepHeading({ title, subtitle }: { title: string; subtitle?: string }) {
  return (
    <div className="ob-heading">
      <h2 className="ob-title">{title}</h2>
      {subtitle && <p className="ob-subtitle">{subtitle}</p>}
    </div>
  );
}

// An error of a step; `report` adds the button that opens the feedback dialog with the error's text.
export function StepError({ text, report = false }: { text: string; report?: boolean }) {
  const t = useT();
  if (!text) return null;
  return (
    <div className="ob-error" role="alert" data-testid="ob-error">
      <span className="ob-error-text">{text}</span>
      {report && (
        <button type="button" className="btn btn-secondary btn-sm" data-action="report" onClick={() => openFeedbackWithText(text)}>
          <Icon name="bug_report" />
          {t('ob.reportProblem')}
        </button>
      )}
    </div>
  );
}

// A text with its emphasis marks drawn: bold between two pairs of asterisks, italic between single ones.
export function Emphasis({ text }: { text: string }) {
  return (
    <>
      {emphasisRuns(text).map((run, index) => (
        <Fragment key={index}>
          {run.style === 'bold' ? <strong>{run.text}</strong> : run.style === 'italic' ? <em>{run.text}</em> : run.text}
        </Fragment>
      ))}
    </>
  );
}

const DO_KEYS = ['ob.policy.do1', 'ob.policy.do2'];
const DONT_KEYS = ['ob.policy.dont1', 'ob.policy.dont2', 'ob.policy.dont3', 'ob.policy.dont4', 'ob.policy.dont5'];

// The responsible-automation policy as the user is asked to accept it.
export function PolicyBlock() {
  const t = useT();
  const paragraph = (key: string) => (
    <p>
      <Emphasis text={t(key)} />
    </p>
  );
  const list = (keys: string[]) => (
    <ul>
      {keys.map((key) => (
        <li key={key}>
          <Emphasis text={t(key)} />
        </li>
      ))}
    </ul>
  );
  return (
    // The text scrolls inside its box: the box is a stop of its own, so that the keyboard scrolls it too and a
    // screen reader names what it is before the box to tick under it.
    <div className="ob-policy" role="region" aria-label={t('ob.step6.title')} tabIndex={0} data-testid="policy-block">
      {paragraph('ob.policy.intro')}
      {paragraph('ob.policy.risk')}
      {paragraph('ob.policy.doTitle')}
      {list(DO_KEYS)}
      {paragraph('ob.policy.dontTitle')}
      {list(DONT_KEYS)}
      {paragraph('ob.policy.telemetry')}
      {paragraph('ob.policy.responsibility')}
    </div>
  );
}

export function StatusRow({ icon, spin = false, tone, children }: { icon: string; spin?: boolean; tone?: 'ok' | 'error'; children: ReactNode }) {
  return (
    <div className={tone ? `ob-status ob-status-${tone}` : 'ob-status'}>
      <Icon name={icon} className={spin ? 'ob-spin' : undefined} />
      <span>{children}</span>
    </div>
  );
}
