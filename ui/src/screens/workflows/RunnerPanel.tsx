// The runner view's side panel: the selected step explained in plain words, the live browser, the flow's
// result, the event log and ready-made REST calls. It reads the run state and changes nothing in it but the
// lightbox image.
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { invoke } from '../../bridge';
import { formattingTag, useLocale, useT } from '../../i18n';
import type { FlowInputDef, RestApiInfo } from '../../shell/types';
import { nodeCategory } from '../diagram/nodeLook';
import { Modal } from './Modal';
import { LightboxOpener } from './Lightbox';
import { CopyButton, JsonView, PlainText, ResultView } from './ResultView';
import {
  DEFAULT_API_BASE,
  apiExamples,
  bringsResultForward,
  formatCode,
  formatStepDuration,
  logMark,
  logTime,
  orderedParamKeys,
  paramLabel,
  paramView,
  stepOutputView,
  stepTypeText,
  type ParamContext,
  type ResultMoment,
  type TextPart,
} from './panelText';
import { useShallow } from 'zustand/react/shallow';
import { needsBrowser, nodeKey, useRunStore, type RunState } from './runState';
import { useTabs } from '../roving';
import { useScrolledToEnd } from '../scrolledToEnd';
import { Icon } from '../../shell/Icon';
import { focusSlot } from '../../shell/focusSlot';
import './runner.css';

export interface PanelStep {
  id: string;
  type: string;
  label: string;
  icon: string;
  params: Record<string, unknown>;
  note: string;
}

// The part of the run state the panel shows.
export type PanelRun = Pick<
  RunState,
  'selectedNodeId' | 'selectedIter' | 'nstate' | 'screenshots' | 'nodeDetails' | 'flowOutput' | 'status' | 'ends' | 'running' | 'logs' | 'liveScreenshot' | 'liveUrl' | 'flowJson'
>;

const pickPanelRun = (state: RunState): PanelRun => ({
  selectedNodeId: state.selectedNodeId,
  selectedIter: state.selectedIter,
  nstate: state.nstate,
  screenshots: state.screenshots,
  nodeDetails: state.nodeDetails,
  flowOutput: state.flowOutput,
  status: state.status,
  ends: state.ends,
  running: state.running,
  logs: state.logs,
  liveScreenshot: state.liveScreenshot,
  liveUrl: state.liveUrl,
  flowJson: state.flowJson,
});

export interface RunnerPanelProps {
  flowId: string;
  steps: ReadonlyMap<string, PanelStep>;
  inputs: readonly FlowInputDef[];
  values: Readonly<Record<string, unknown>>;
  profileId: string | null;
}

// The panel's fold and unfold buttons take each other's place, and the focus with it.
const PANEL_FOCUS_SLOT = 'runner-panel-toggle';

type Tab = 'detail' | 'browser' | 'output' | 'log' | 'api';
const TABS: readonly Tab[] = ['detail', 'browser', 'output', 'log', 'api'];

const CATEGORY_ICONS: Readonly<Record<string, string>> = {
  nav: 'explore',
  action: 'touch_app',
  extract: 'data_object',
  media: 'image',
  control: 'alt_route',
  io: 'swap_vert',
};

export function RunnerPanel(props: RunnerPanelProps) {
  const run = useRunStore(useShallow(pickPanelRun));
  return <RunnerPanelView {...props} run={run} />;
}

type ViewProps = RunnerPanelProps & { run: PanelRun };

export function RunnerPanelView(props: ViewProps) {
  const t = useT();
  const { status, flowOutput, ends, running } = props.run;
  const [open, setOpen] = useState(true);
  const [tab, setTab] = useState<Tab>('detail');
  const tabs = useTabs(TABS, tab, setTab, 'horizontal');
  const hasOutput = flowOutput !== null && flowOutput !== undefined;

  // A run that ends with a result brings its result forward, and so does a result that comes after the end.
  const lastMoment = useRef<ResultMoment>({ ends, hasOutput, running });
  useEffect(() => {
    const moment = { ends, hasOutput, running };
    const before = lastMoment.current;
    lastMoment.current = moment;
    if (bringsResultForward(before, moment)) setTab('output');
  }, [ends, hasOutput, running]);

  if (!open)
    return (
      <aside className="runner-panel collapsed" data-testid="runner-panel" data-open="false">
        <button type="button" className="zs-icon-btn" title={t('runner.panel.expand')} aria-label={t('runner.panel.expand')} {...focusSlot(PANEL_FOCUS_SLOT)} onClick={() => setOpen(true)}>
          <Icon name="left_panel_open" />
        </button>
      </aside>
    );
  return (
    <aside className="runner-panel" data-testid="runner-panel" data-open="true" data-tab={tab}>
      <div className="runner-panel-tabs">
        <div className="runner-panel-tablist" {...tabs.list}>
          {TABS.map((key) => (
            <button key={key} type="button" {...tabs.tab(key)} className={tab === key ? 'runner-tab active' : 'runner-tab'} data-tab={key}>
              {t(`runner.tab.${key}`)}
              {key === 'output' && status === 'done' && hasOutput && ' ·'}
            </button>
          ))}
        </div>
        <button type="button" className="zs-icon-btn runner-panel-collapse" title={t('runner.panel.collapse')} aria-label={t('runner.panel.collapse')} {...focusSlot(PANEL_FOCUS_SLOT)} onClick={() => setOpen(false)}>
          <Icon name="right_panel_close" />
        </button>
      </div>
      <div className="runner-panel-body" {...tabs.panel}>
        {tab === 'detail' && <DetailTab {...props} />}
        {tab === 'browser' && <BrowserTab run={props.run} />}
        {tab === 'output' && <ResultView run={props.run} />}
        {tab === 'log' && <LogTab run={props.run} />}
        {tab === 'api' && <ApiTab {...props} />}
      </div>
    </aside>
  );
}

function DetailTab(props: ViewProps) {
  const t = useT();
  const { selectedNodeId, status, flowOutput } = props.run;
  const finished = (status === 'done' || status === 'error') && flowOutput !== null && flowOutput !== undefined;
  let body: ReactNode;
  if (!selectedNodeId)
    body = (
      <div className="runner-empty" data-testid="step-empty">
        <strong>{t('runner.node.emptyTitle')}</strong>
        <span>{t('runner.node.emptyHint')}</span>
      </div>
    );
  else {
    const step = props.steps.get(selectedNodeId);
    body = step ? <StepDetails step={step} {...props} /> : <div className="runner-empty">{t('runner.node.notFound')}</div>;
  }
  return (
    <>
      {body}
      {finished && <ResultView run={props.run} />}
    </>
  );
}

function StepDetails({ step, steps, inputs, values, run }: ViewProps & { step: PanelStep }) {
  const t = useT();
  const locale = useLocale();
  const iter = run.selectedIter;
  const key = nodeKey(step.id, iter);
  const state = run.nstate[key] ?? 'idle';
  const detail = run.nodeDetails[key];
  const screenshot = run.screenshots[key] ?? null;
  const [asJson, setAsJson] = useState(false);
  const typeText = stepTypeText(step.type, locale);
  const kind = typeText.name;
  const title = step.label && step.label !== step.type ? step.label : kind;
  const duration = typeof detail?.duration === 'number' ? formatStepDuration(detail.duration, t) : '';
  const stateLine =
    state === 'running'
      ? t('runner.node.state.running')
      : state === 'error'
        ? t('runner.node.state.error')
        : state === 'done'
          ? duration
            ? t('runner.node.state.doneIn', { time: duration })
            : t('runner.node.state.done')
          : t('runner.node.state.idle');
  const paramKeys = orderedParamKeys(step.params);
  const context: ParamContext = {
    nodeType: step.type,
    inputs,
    values,
    stepLabel: (id) => {
      const target = steps.get(id);
      return target ? target.label || target.id : null;
    },
  };
  const finishedOutput = (state === 'done' || state === 'error') && detail?.output !== undefined && detail?.output !== null ? detail.output : null;
  const output = useMemo(() => (finishedOutput === null ? null : stepOutputView(finishedOutput)), [finishedOutput]);
  return (
    <div className="runner-step" data-testid="step-details" data-step-id={step.id}>
      <div className="runner-step-head">
        <Icon name={CATEGORY_ICONS[nodeCategory(step.type)]} className={`runner-step-icon cat-${nodeCategory(step.type)}`} />
        <div>
          <div className="runner-step-kind">
            {kind}
            {iter !== null && iter !== undefined && ` · ${t('runner.node.iter', { n: iter + 1 })}`}
          </div>
          <div className="runner-step-title">{title}</div>
        </div>
      </div>
      {typeText.description && <div className="runner-step-desc">{typeText.description}</div>}
      <div className={`runner-step-state is-${state}`} data-testid="step-state">
        {stateLine}
      </div>
      {detail?.error && (
        <div className="runner-error-box">
          <div className="runner-error-head">
            <strong>{t('runner.node.errorTitle')}</strong>
            <CopyButton text={detail.error} label={t('runner.node.copyError')} done={t('runner.node.copied')} ms={1500} className="runner-link" />
          </div>
          <PlainText text={detail.error} label={t('runner.node.errorTitle')} copy={false} pre />
        </div>
      )}
      {screenshot && (
        <section>
          <h2>{t('runner.node.screenshot')}</h2>
          <LightboxOpener src={`data:image/jpeg;base64,${screenshot}`} label={t('common.viewImage', { name: t('runner.node.screenshot') })}>
            <img className="runner-shot" src={`data:image/jpeg;base64,${screenshot}`} alt="" />
          </LightboxOpener>
        </section>
      )}
      <section>
        <div className="runner-section-head">
          <h2>{t('runner.node.settings')}</h2>
          {paramKeys.length > 0 && (
            <div className="runner-switch">
              <button type="button" className={asJson ? '' : 'active'} aria-pressed={!asJson} onClick={() => setAsJson(false)}>
                {t('runner.node.viewReadable')}
              </button>
              <button type="button" className={asJson ? 'active' : ''} aria-pressed={asJson} onClick={() => setAsJson(true)}>
                {t('runner.node.viewJson')}
              </button>
            </div>
          )}
        </div>
        {paramKeys.length === 0 ? (
          <div className="zs-card-sub">{t('runner.node.noSettings')}</div>
        ) : asJson ? (
          <JsonView text={JSON.stringify(step.params, null, 2)} label={t('runner.node.settings')} />
        ) : (
          <dl className="runner-params" data-testid="step-params">
            {paramKeys.map((paramKey) => (
              <div key={paramKey} className="runner-param" data-param={paramKey}>
                <dt>{paramLabel(paramKey, locale)}</dt>
                <dd>
                  <ParamValue paramKey={paramKey} value={step.params[paramKey]} context={context} />
                </dd>
              </div>
            ))}
          </dl>
        )}
      </section>
      {output && (
        <section data-testid="step-output">
          <h2>{t('runner.node.output')}</h2>
          {output.images.map(([name, src]) => (
            <LightboxOpener key={name} src={src} label={t('common.viewImage', { name })}>
              <img className="runner-shot" src={src} alt={name} />
            </LightboxOpener>
          ))}
          {output.json !== null && <JsonView text={output.json} label={t('runner.node.output')} />}
        </section>
      )}
      <details className="runner-technical">
        <summary>{t('runner.node.technical')}</summary>
        <dl>
          <dt>{t('runner.node.typeCode')}</dt>
          <dd className="mono">{step.type}</dd>
          <dt>{t('runner.node.stepId')}</dt>
          <dd className="mono">{step.id}</dd>
          {step.note && (
            <>
              <dt>{t('runner.node.note')}</dt>
              <dd>{step.note}</dd>
            </>
          )}
        </dl>
      </details>
    </div>
  );
}

function ParamValue({ paramKey, value, context }: { paramKey: string; value: unknown; context: ParamContext }) {
  const t = useT();
  const locale = useLocale();
  const [code, setCode] = useState<string | null>(null);
  const view = paramView(paramKey, value, context);
  let shown: ReactNode;
  switch (view.kind) {
    case 'empty':
      shown = <span className="runner-param-empty">{t('runner.param.empty')}</span>;
      break;
    case 'boolean':
      shown = t(view.value ? 'runner.param.yes' : 'runner.param.no');
      break;
    case 'duration':
      shown = formatStepDuration(view.ms, t);
      break;
    case 'number':
      shown = view.value.toLocaleString(formattingTag(locale));
      break;
    case 'json':
      shown = <code>{view.text}</code>;
      break;
    case 'selector':
      shown = <code className="runner-selector">{view.text}</code>;
      break;
    case 'variable':
      shown = <VariableChip name={view.name} label={view.label} />;
      break;
    case 'target':
      shown = t('runner.param.goTo', { label: view.label });
      break;
    case 'codeLink':
      shown = (
        <button type="button" className="runner-link" data-testid="code-link" onClick={() => setCode(view.code)}>
          {t('runner.param.code', { count: view.lines })}
        </button>
      );
      break;
    case 'inline':
      shown = <TextParts parts={view.parts} />;
      break;
  }
  return (
    <>
      {shown}
      {code !== null && <CodeViewer code={code} onClose={() => setCode(null)} />}
    </>
  );
}

function VariableChip({ name, label }: { name: string; label: string }) {
  const t = useT();
  return (
    <span className="runner-chip is-variable" title={t('runner.param.varTitle', { name })} data-chip="variable">
      {label}
    </span>
  );
}

function TextParts({ parts }: { parts: TextPart[] }) {
  const t = useT();
  return (
    <span className="runner-text">
      {parts.map((part, index) => {
        switch (part.kind) {
          case 'text':
            return <span key={index}>{part.text}</span>;
          case 'code':
            return <code key={index}>{part.text}</code>;
          case 'variable':
            return <VariableChip key={index} name={part.name} label={part.label} />;
          case 'input':
            return (
              <span key={index} className="runner-chip is-input" title={t('runner.param.inputNow', { value: part.value })} data-chip="input">
                {part.label}
                {part.value && <em>{part.value}</em>}
              </span>
            );
        }
      })}
    </span>
  );
}

function CodeViewer({ code, onClose }: { code: string; onClose: () => void }) {
  const t = useT();
  return (
    <Modal level="screen"
      title={t('runner.code.title')}
      onClose={onClose}
      wide
      testId="code-viewer"
      footer={
        <button type="button" className="zs-btn" onClick={onClose}>
          {t('runner.code.close')}
        </button>
      }
    >
      <pre className="runner-code" role="region" aria-label={t('runner.code.title')} tabIndex={0}>
        {formatCode(code)}
      </pre>
    </Modal>
  );
}

function BrowserTab({ run }: { run: PanelRun }) {
  const t = useT();
  const { liveScreenshot, liveUrl } = run;
  if (!liveScreenshot) return <div className="runner-empty">Browser not started</div>;
  const src = `data:image/jpeg;base64,${liveScreenshot}`;
  return (
    <div className="runner-browser" data-testid="live-browser">
      <div className="runner-browser-bar">
        <span className="runner-live-badge">LIVE</span>
        <span className="mono">{liveUrl ?? ''}</span>
      </div>
      <LightboxOpener src={src} label={t('common.viewImage', { name: liveUrl || t('runner.tab.browser') })} wide>
        <img src={src} alt="" />
      </LightboxOpener>
    </div>
  );
}

function LogTab({ run }: { run: PanelRun }) {
  const t = useT();
  const { logs } = run;
  const box = useScrolledToEnd<HTMLDivElement>(logs);
  if (logs.length === 0)
    return (
      <div className="runner-empty" data-testid="run-log">
        No activity yet. Run a workflow to see events.
      </div>
    );
  return (
    <div className="runner-log" data-testid="run-log" ref={box} role="region" aria-label={t('runner.tab.log')} tabIndex={0}>
      {logs.map((entry, index) => {
        const mark = logMark(entry.type);
        return (
          <div key={index} className={mark ? `runner-log-line is-${mark}` : 'runner-log-line'}>
            <span className="runner-log-time">{logTime(entry.time)}</span> {entry.message}
          </div>
        );
      })}
    </div>
  );
}

function ApiTab({ flowId, inputs, values, profileId, run }: ViewProps) {
  const { flowJson } = run;
  const [base, setBase] = useState(DEFAULT_API_BASE);
  useEffect(() => {
    let current = true;
    invoke<RestApiInfo>('get_rest_api_info').then(
      (info) => {
        if (current && info && typeof info.baseUrl === 'string' && info.baseUrl) setBase(info.baseUrl);
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, []);
  if (!flowId) return <div className="runner-empty">Select a workflow to see its API endpoint.</div>;
  const examples = apiExamples({ base, flowId, inputs, values, profileId, needsBrowser: needsBrowser(flowJson) });
  return (
    <div className="runner-api" data-testid="api-tab">
      <h2>REST API</h2>
      <div>
        Workflow <code>{examples.flowId}</code>
      </div>
      {examples.browserWarning && <div className="runner-warning">This workflow uses a browser. The API call will open a browser window on the server.</div>}
      {examples.snippets.map((snippet, index) => (
        <div key={index} className="runner-snippet" data-method={snippet.method} data-path={snippet.path}>
          <div className="runner-field-head">
            <strong>
              {snippet.method} {snippet.path}
            </strong>
            <CopyButton text={snippet.command} label="Copy" done="Copied" ms={2000} className="runner-link" of={snippet.name} />
          </div>
          <pre className="runner-code" role="region" aria-label={snippet.name} tabIndex={0}>
            {snippet.command}
          </pre>
          <div className="zs-card-sub">{snippet.note}</div>
        </div>
      ))}
      {examples.inputs.length > 0 && (
        <>
          <h2>Flow inputs (vars)</h2>
          <table className="zs-table">
            <thead>
              <tr>
                <th>name</th>
                <th>type</th>
                <th>required</th>
                <th>description</th>
              </tr>
            </thead>
            <tbody>
              {examples.inputs.map((input) => (
                <tr key={input.name}>
                  <td className="mono">{input.name}</td>
                  <td>{input.type}</td>
                  <td>{input.required ? 'yes' : 'no'}</td>
                  <td>{input.description}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      )}
    </div>
  );
}
