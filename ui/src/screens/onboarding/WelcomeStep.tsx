// Step 1: the language, and whether the worker answers yet.
import { useEffect, useState } from 'react';
import { setLocale, useLocale, useT, type Locale } from '../../i18n';
import { workerClient } from '../../worker/client';
import { StatusRow, StepFooter, StepHeading } from './OnboardingParts';
import { WORKER_FAIL_AFTER_MS, WORKER_POLL_MS } from './onboardingRules';
import { useOnboardingStore } from './onboardingStore';

const LANGUAGES: { locale: Locale; flag: string; label: string }[] = [
  { locale: 'vi', flag: '🇻🇳', label: 'Tiếng Việt' },
  { locale: 'en', flag: '🇬🇧', label: 'English' },
];

// A probe that hangs must not hold the next one back for long.
const PROBE_TIMEOUT_MS = 5_000;

type WorkerState = 'starting' | 'ready' | 'failed';

// Polls the worker's status route, without the token, until it answers 2xx. The address is the one the
// application reports (the worker moves to another port when its usual one is taken), else the default.
function useWorkerReady(): WorkerState {
  const [state, setState] = useState<WorkerState>('starting');
  useEffect(() => {
    let stopped = false;
    let ready = false;
    let pollTimer: ReturnType<typeof setTimeout> | undefined;
    const failTimer = setTimeout(() => {
      if (!ready && !stopped) setState('failed');
    }, WORKER_FAIL_AFTER_MS);
    const probe = async () => {
      let answered = false;
      const controller = new AbortController();
      const timeout = setTimeout(() => controller.abort(), PROBE_TIMEOUT_MS);
      try {
        const base = await workerClient.baseUrl();
        const response = await fetch(`${base}/worker-status`, { signal: controller.signal });
        answered = response.ok;
      } catch {
        // The worker may have come back on another port: ask the application again next time.
        workerClient.dropBaseUrl();
      } finally {
        clearTimeout(timeout);
      }
      if (stopped) return;
      if (answered) {
        ready = true;
        clearTimeout(failTimer);
        setState('ready');
        return;
      }
      pollTimer = setTimeout(() => void probe(), WORKER_POLL_MS);
    };
    void probe();
    return () => {
      stopped = true;
      clearTimeout(failTimer);
      clearTimeout(pollTimer);
    };
  }, []);
  return state;
}

export function WelcomeStep() {
  const t = useT();
  const locale = useLocale();
  const worker = useWorkerReady();
  const next = () => useOnboardingStore.getState().next();
  return (
    <>
      <div className="ob-languages" role="group" aria-label={t('ob.step1.language')}>
        {LANGUAGES.map((language) => (
          <button
            key={language.locale}
            type="button"
            className={locale === language.locale ? 'lang-btn active' : 'lang-btn'}
            aria-pressed={locale === language.locale}
            data-locale={language.locale}
            onClick={() => setLocale(language.locale)}
          >
            <span className="lang-flag" aria-hidden="true">
              {language.flag}
            </span>
            {language.label}
          </button>
        ))}
      </div>
      <StepHeading title={t('ob.step1.title')} subtitle={t('ob.step1.subtitle')} />
      <div data-testid="worker-status" data-state={worker}>
        {worker === 'ready' && (
          <StatusRow icon="check_circle" tone="ok">
            {t('ob.step1.workerOk')}
          </StatusRow>
        )}
        {worker === 'starting' && (
          <StatusRow icon="progress_activity" spin>
            {t('ob.step1.startingWorker')}
          </StatusRow>
        )}
        {worker === 'failed' && (
          <StatusRow icon="cancel" tone="error">
            {t('ob.step1.workerFail')}
          </StatusRow>
        )}
      </div>
      <StepFooter skip primary={{ label: t('ob.step1.start'), disabled: worker !== 'ready', onClick: next }} />
    </>
  );
}
