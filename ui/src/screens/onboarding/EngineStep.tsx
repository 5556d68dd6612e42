// Step 2: the automation browser "cloak": its status, and its installation with the progress it reports.
import { useEffect, useRef, useState } from 'react';
import { useT } from '../../i18n';
import { workerRoutes } from '../../worker/routes';
import { installEngine, runStatusPass, PASS_AFTER_REACHED_MS, PASS_AFTER_UNREACHABLE_MS } from '../engines/engineChecks';
import { useEngineStore } from '../engines/engineStore';
import { StepError, StepFooter, StepHeading } from './OnboardingParts';
import {
  TIP_INTERVAL_MS,
  TIP_KEYS,
  installBarPercent,
  installButtonText,
  installMessageText,
  installSizeLines,
  installTimeText,
  type InstallRecord,
} from './onboardingRules';
import { useOnboardingStore } from './onboardingStore';
import { Icon } from '../../shell/Icon';

const ENGINE = 'cloak';
const PROS = ['ob.step2.cloakPro1', 'ob.step2.cloakPro2', 'ob.step2.cloakPro3'];

// Tests the engine while the step is shown and it is not ready: again after 3 s when the worker could not be
// reached, after 60 s when it answered. Nothing is tested while an install runs.
function useEngineChecks(installing: React.RefObject<boolean>) {
  useEffect(() => {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const later = (ms: number) => {
      if (!stopped) timer = setTimeout(() => void check(), ms);
    };
    const check = async () => {
      const store = useEngineStore.getState();
      if (store.statuses[ENGINE] === 'ready') return;
      if (installing.current) return later(PASS_AFTER_UNREACHABLE_MS);
      store.setStatus(ENGINE, 'checking');
      const result = await workerRoutes.engineTestConnection({ engine_id: ENGINE, api_url: '', api_key: '' });
      if (installing.current) return later(PASS_AFTER_UNREACHABLE_MS);
      if (result.unreachable) {
        useEngineStore.getState().setStatus(ENGINE, 'unknown');
        return later(PASS_AFTER_UNREACHABLE_MS);
      }
      useEngineStore.getState().setStatus(ENGINE, result.ok ? 'ready' : 'offline');
      if (!result.ok) later(PASS_AFTER_REACHED_MS);
    };
    void check();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [installing]);
}

export function EngineStep() {
  const t = useT();
  const status = useEngineStore((state) => state.statuses[ENGINE] ?? 'unknown');
  const [installing, setInstalling] = useState(false);
  const [record, setRecord] = useState<InstallRecord | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [tip, setTip] = useState(0);
  const installingRef = useRef(false);
  const startedAt = useRef(0);
  const shown = useRef(true);

  useEffect(() => {
    useOnboardingStore.getState().setSelectedEngine(ENGINE);
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);
  useEngineChecks(installingRef);

  useEffect(() => {
    if (!installing) return;
    const timer = setInterval(() => setTip((index) => (index + 1) % TIP_KEYS.length), TIP_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [installing]);

  const install = async () => {
    installingRef.current = true;
    setInstalling(true);
    setFailure(null);
    setRecord(null);
    setTip(0);
    startedAt.current = Date.now();
    const outcome = await installEngine(ENGINE, (progress) => {
      if (shown.current) setRecord(progress as InstallRecord);
    });
    installingRef.current = false;
    const engines = useEngineStore.getState();
    if (outcome.ok) {
      engines.setStatus(ENGINE, 'ready');
      void runStatusPass();
    } else {
      engines.setStatus(ENGINE, 'offline');
    }
    // A step left during the install only keeps the engine's new status.
    if (!shown.current) return;
    setInstalling(false);
    if (outcome.ok) useOnboardingStore.getState().next();
    else setFailure(outcome.message);
  };

  const ready = status === 'ready';
  let chip = t('ob.step2.statusNotReady');
  if (installing) chip = t('ob.step2.statusInstalling');
  else if (ready) chip = t('ob.step2.statusReady');
  else if (status === 'checking') chip = t('ob.step2.statusChecking');

  let primary: { label: string; onClick: () => void; disabled?: boolean };
  if (installing) primary = { label: installButtonText(t, record), onClick: () => undefined, disabled: true };
  else if (ready) primary = { label: t('ob.next'), onClick: () => useOnboardingStore.getState().next() };
  else if (status === 'unknown' || status === 'checking')
    primary = { label: t('ob.step2.statusChecking'), onClick: () => undefined, disabled: true };
  else if (failure !== null) primary = { label: t('common.retry'), onClick: () => void install() };
  else primary = { label: t('ob.step2.installButton'), onClick: () => void install() };

  const percent = installBarPercent(record);
  const eta = installTimeText(t, record, Date.now() - startedAt.current);

  return (
    <>
      <StepHeading title={t('ob.step2.title')} subtitle={t('ob.step2.subtitle')} />
      <div className="ob-engine-card" data-testid="engine-card" data-status={installing ? 'installing' : status}>
        <div className="ob-engine-head">
          <Icon name="travel_explore" />
          <strong>{t('ob.step2.engine.cloak')}</strong>
          <span className={ready ? 'chip chip-ok' : 'chip'} data-testid="engine-chip">
            {chip}
          </span>
        </div>
        <ul className="ob-pros">
          {PROS.map((key) => (
            <li key={key}>{t(key)}</li>
          ))}
        </ul>
        {!ready && <p className="small muted">{t('ob.step2.cloakSizeNote')}</p>}
        {installing && (
          <div className="ob-install" data-testid="install-progress">
            <div className={percent === null ? 'ob-bar ob-bar-moving' : 'ob-bar'}>
              <div className="ob-bar-fill" style={percent === null ? undefined : { width: `${percent}%` }} />
            </div>
            <p className="small">{installMessageText(t, record)}</p>
            {eta && <p className="small muted">{eta}</p>}
            {installSizeLines(t, record).map((line) => (
              <p key={line} className="small muted">
                {line}
              </p>
            ))}
            <p className="small ob-tip">{t(TIP_KEYS[tip])}</p>
          </div>
        )}
      </div>
      {failure !== null && !installing && <StepError text={t('ob.step2.installError', { message: failure })} report />}
      <StepFooter
        back
        skip={installing ? false : { label: failure !== null ? t('ob.skip') : t('ob.step2.later') }}
        primary={primary}
      />
    </>
  );
}
