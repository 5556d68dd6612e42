// How the runner's side panel shows texts that a run hands back: the flow's result field by field, a step's
// output, JSON and code coloured by token, and the copy buttons beside them. A text may be as large as a line
// the application reads from the worker; each view draws a bounded part of it (textPreview), says so, and
// copies the whole.
import { useEffect, useMemo, useState, type ReactNode } from 'react';
import { formattingTag, useLocale, useT } from '../../i18n';
import { LightboxOpener } from './Lightbox';
import { resultEntries, resultFieldView, textPreview, type TextPreview } from './panelText';
import type { RunState } from './runState';
import { codeRuns, jsonRuns, type TextRun } from './textTokens';

// Copies a text and shows `done` in place of the label for a while; a failed write leaves the label as it is.
// `of` names what the button copies where a panel has several copy buttons ("Copy result"), for a screen reader.
export function CopyButton({ text, label, done, ms, className = 'zs-btn', of }: { text: string; label: string; done: string; ms: number; className?: string; of?: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), ms);
    return () => clearTimeout(timer);
  }, [copied, ms]);
  return (
    <button
      type="button"
      className={className}
      data-testid="copy-button"
      aria-label={of ? `${copied ? done : label} ${of}` : undefined}
      onClick={() => {
        navigator.clipboard?.writeText(text).then(
          () => setCopied(true),
          () => undefined,
        );
      }}
    >
      {copied ? done : label}
    </button>
  );
}

// The line under a text drawn in part: how much of it is shown and, unless the view has its own copy button for
// the whole, a button that copies all of it.
function PreviewCut({ preview, whole, of, copy }: { preview: TextPreview; whole: string; of: string; copy: boolean }) {
  const t = useT();
  const tag = formattingTag(useLocale());
  return (
    <div className="runner-preview-cut" data-testid="preview-cut">
      <span>{t('runner.preview.cut', { shown: preview.shown.length.toLocaleString(tag), total: preview.total.toLocaleString(tag) })}</span>
      {copy && <CopyButton text={whole} label={t('runner.preview.copyAll')} done={t('runner.node.copied')} ms={1500} className="runner-link" of={of} />}
    </div>
  );
}

// The runs of a text as spans of their colour's class (`prefix` and the run's kind).
function colouredRuns(runs: readonly TextRun<string>[], prefix: string): ReactNode[] {
  let offset = 0;
  return runs.map((run) => {
    const start = offset;
    offset += run.text.length;
    return run.kind === null ? (
      run.text
    ) : (
      <span key={start} className={`${prefix}-${run.kind}`}>
        {run.text}
      </span>
    );
  });
}

// A text in a scrolling box with its runs told apart by colour (`runsOf`, classes `{prefix}-{kind}`), drawn in
// part when long. `label` names it for a screen reader: the box is a stop of the Tab key, for scrolling.
function ColouredText(props: { text: string; label: string; className: string; prefix: string; runsOf: (text: string) => TextRun<string>[]; copy: boolean }) {
  const { text, label, className, prefix, runsOf, copy } = props;
  const preview = useMemo(() => textPreview(text), [text]);
  const parts = useMemo(() => colouredRuns(runsOf(preview.shown), prefix), [preview, runsOf, prefix]);
  return (
    <>
      <pre className={className} role="region" aria-label={label} tabIndex={0}>
        {parts}
      </pre>
      {preview.cut && <PreviewCut preview={preview} whole={text} of={label} copy={copy} />}
    </>
  );
}

// Pretty JSON with its keys, texts, numbers and literals told apart by colour.
export function JsonView({ text, label, copy = true }: { text: string; label: string; copy?: boolean }) {
  return <ColouredText text={text} label={label} className="runner-json" prefix="json" runsOf={jsonRuns} copy={copy} />;
}

// Code with its comments, texts and keywords told apart by colour.
function CodeText({ text, label }: { text: string; label: string }) {
  return <ColouredText text={text} label={label} className="runner-code" prefix="code" runsOf={codeRuns} copy={false} />;
}

// A plain text, drawn in part when long; `className` and the element are the caller's.
export function PlainText({ text, label, className, copy, pre = false }: { text: string; label: string; className?: string; copy: boolean; pre?: boolean }) {
  const preview = useMemo(() => textPreview(text), [text]);
  return (
    <>
      {pre ? <pre className={className}>{preview.shown}</pre> : <div className={className}>{preview.shown}</div>}
      {preview.cut && <PreviewCut preview={preview} whole={text} of={label} copy={copy} />}
    </>
  );
}

export function ResultView({ run }: { run: Pick<RunState, 'status' | 'flowOutput'> }) {
  const { status, flowOutput } = run;
  let body: ReactNode;
  if (status === 'idle') body = <div className="runner-empty">Run a workflow to see output.</div>;
  else if (status === 'running') body = <div className="runner-empty">Workflow running...</div>;
  else if (flowOutput === null || flowOutput === undefined)
    body = (
      <div className="runner-empty">
        {status === 'error' ? 'Workflow failed — check Detail tab for error.' : status === 'stopped' ? 'Workflow stopped.' : 'No output returned.'}
      </div>
    );
  else
    body = (
      <>
        <div className={status === 'done' ? 'runner-result-status ok' : status === 'stopped' ? 'runner-result-status' : 'runner-result-status error'}>
          {status === 'done' ? '✓ Completed' : status === 'stopped' ? '■ Stopped' : '✕ Error'}
        </div>
        {resultEntries(flowOutput).map(([key, value]) => (
          <ResultField key={key} name={key} value={value} />
        ))}
      </>
    );
  return (
    <div className="runner-result" data-testid="flow-output">
      {body}
    </div>
  );
}

function ResultField({ name, value }: { name: string; value: unknown }) {
  const t = useT();
  const tag = formattingTag(useLocale());
  const view = useMemo(() => resultFieldView(value), [value]);
  const cut = view.kind === 'cutText' || view.kind === 'cutList';
  return (
    <div className="runner-field" data-field={name} data-trimmed={cut || view.kind === 'binary' ? view.kind : undefined}>
      <div className="runner-field-head">
        <strong>{name}</strong>
        {(view.kind === 'json' || view.kind === 'code' || view.kind === 'text') && <CopyButton text={view.text} label="Copy" done="✓ Copied" ms={2000} className="runner-link" of={name} />}
        {cut && <CopyButton text={view.text} label={t('runner.result.copyKept')} done={t('runner.node.copied')} ms={2000} className="runner-link" of={name} />}
      </div>
      {view.kind === 'cutText' && (
        <div className="runner-trimmed" data-testid="trimmed-note">
          {t('runner.result.cutText', { shown: view.text.length.toLocaleString(tag), total: view.total.toLocaleString(tag) })}
        </div>
      )}
      {view.kind === 'cutList' && (
        <div className="runner-trimmed" data-testid="trimmed-note">
          {t('runner.result.cutList', { shown: view.shown.toLocaleString(tag), total: view.total.toLocaleString(tag) })}
        </div>
      )}
      {view.kind === 'binary' && (
        <div className="runner-trimmed" data-testid="trimmed-note">
          {t('vv.binary', { size: view.size })}
        </div>
      )}
      {view.kind === 'cutText' && <PlainText text={view.text} label={name} className="runner-plain" copy={false} />}
      {view.kind === 'cutList' && <JsonView text={view.text} label={name} copy={false} />}
      {view.kind === 'image' && (
        <LightboxOpener src={view.src} label={t('common.viewImage', { name })}>
          <img className="runner-shot" src={view.src} alt={name} />
        </LightboxOpener>
      )}
      {view.kind === 'json' && <JsonView text={view.text} label={name} copy={false} />}
      {view.kind === 'code' && <CodeText text={view.text} label={name} />}
      {view.kind === 'text' && <PlainText text={view.text === '' ? '(empty)' : view.text} label={name} className="runner-plain" copy={false} />}
    </div>
  );
}
