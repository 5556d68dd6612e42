// A runtime log drawn the way the queue's log is: a header with a live dot, the entry count and "Copy", then
// one line per entry (time, stage label, detail), kept scrolled to its end as entries arrive.
import { logCopyText, stageLabel, timeText } from '../queue/queueRules';
import { useScrolledToEnd } from '../scrolledToEnd';

export interface LogLine {
  timestamp: number;
  stage: string;
  detail: string;
  status?: string;
}

export function LogView({ title, entries, live, emptyText, testId }: { title: string; entries: readonly LogLine[]; live: boolean; emptyText: string; testId?: string }) {
  const box = useScrolledToEnd<HTMLDivElement>(entries.length);
  const copy = () => {
    const text = logCopyText(entries.map((entry) => ({ timestamp: entry.timestamp, level: entry.status ?? '', stage: entry.stage, detail: entry.detail })));
    void navigator.clipboard?.writeText(text).catch(() => undefined);
  };
  return (
    <div className="zq-log" data-testid={testId}>
      <div className="zq-log-head">
        <strong>{title}</strong>
        {live && <span className="zs-dot running" aria-hidden="true" data-live="true" />}
        <span className="zs-card-sub" data-testid={testId ? `${testId}-count` : undefined}>
          {entries.length} entries
        </span>
        <div className="zs-spacer" />
        <button type="button" className="zs-btn" title="Copy logs" onClick={copy}>
          Copy
        </button>
      </div>
      <div className="zs-log" ref={box} role="region" aria-label={title} tabIndex={0}>
        {entries.length === 0 && <div>{emptyText}</div>}
        {entries.map((entry, index) => {
          const label = stageLabel(entry.stage);
          return (
            <div key={index} className="zq-log-line" data-stage={entry.stage}>
              <span>{timeText(entry.timestamp)}</span> <span className={`zq-stage ${label.tone}`}>{label.text}</span> <span>{entry.detail}</span>
            </div>
          );
        })}
      </div>
    </div>
  );
}
