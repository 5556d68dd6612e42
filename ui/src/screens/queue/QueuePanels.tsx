// The queue panels: the task list with its actions, the runtime panel with the log, the result panel, the task
// form and the delete confirmation. The queue page shows them; the run page reuses them. Texts are fixed
// English texts.
import { useShallow } from 'zustand/react/shallow';
import { focusSlot } from '../../shell/focusSlot';
import { useShellStore } from '../../shell/store';
import type { QueueTaskRecord } from '../../shell/types';
import { Modal } from '../workflows/Modal';
import {
  awaitsTaskResult,
  cutText,
  detailLine,
  hasTaskResult,
  isRunning,
  logCopyText,
  profileDisplay,
  profileSummary,
  stageLabel,
  taskProfileIds,
  timeText,
  type TaskForm,
} from './queueRules';
import {
  deleteTask,
  moveTask,
  openTaskForm,
  refreshQueue,
  retryTask,
  saveTaskForm,
  showSessionView,
  shownTask,
  stopTask,
  useQueueStore,
} from './queueStore';
import { useScrolledToEnd } from '../scrolledToEnd';
import './queue.css';

function TaskCard({ task, index, count, selected, openIds }: { task: QueueTaskRecord; index: number; count: number; selected: boolean; openIds: string[] }) {
  const running = isRunning(task);
  const stop = (event: React.MouseEvent) => event.stopPropagation();
  const toggle = () => useShellStore.getState().selectQueueTask(selected ? null : task.id, null);
  // Every card has the same actions: each is named with its task ("Delete #2 Generate with Gemini").
  const named = (action: string) => `${action} #${index + 1} ${task.workflowName}`;
  // "Stop" gives way to "Retry" when the task stops; "Up" and "Down" stand in for each other when the task
  // reaches an end of the list. The focus follows the task's card when it moves.
  const stateSlot = focusSlot(`task-${task.id}`);
  const moveSlot = focusSlot(`task-move-${task.id}`);
  // A click anywhere on the card selects the task or lets it go; the task's name is the button the keyboard
  // does it with, so that the actions below it stay buttons of their own.
  return (
    <div className={selected ? 'zq-card zs-opens selected' : 'zq-card zs-opens'} data-task-id={task.id} onClick={toggle}>
      <div className="zq-card-head">
        <span className="zs-card-sub">#{index + 1}</span>
        <button
          type="button"
          className="zs-card-open zq-card-open"
          data-action="select-task"
          aria-pressed={selected}
          aria-label={`#${index + 1} ${task.workflowName}`}
          onClick={(event) => {
            event.stopPropagation();
            toggle();
          }}
        >
          {task.workflowName}
        </button>
        <span className="zs-pill" data-status={task.status}>
          {task.status}
        </span>
      </div>
      <div className="zq-input">{task.inputText ? cutText(task.inputText, 120) : '(empty input)'}</div>
      <div className="zs-card-sub">
        Profiles: {profileDisplay(task)} | Updated: {timeText(task.updatedAt)}
      </div>
      <div className="zs-card-sub" data-testid="task-detail-line">
        {detailLine(task, openIds)}
      </div>
      <div className="zq-actions" onClick={stop}>
        <button type="button" className="zs-btn" data-action="up" disabled={index === 0 || running} aria-label={named('Up')} {...moveSlot} onClick={() => void moveTask(task.id, index - 1)}>
          Up
        </button>
        <button
          type="button"
          className="zs-btn"
          data-action="down"
          disabled={index === count - 1 || running}
          aria-label={named('Down')}
          {...moveSlot}
          onClick={() => void moveTask(task.id, index + 1)}
        >
          Down
        </button>
        <button type="button" className="zs-btn" data-action="edit" disabled={running} aria-label={named('Edit')} onClick={() => openTaskForm(task)}>
          Edit
        </button>
        {running && (
          <button type="button" className="zs-btn" data-action="stop" aria-label={named('Stop')} {...stateSlot} onClick={() => void stopTask(task.id)}>
            Stop
          </button>
        )}
        {(task.status === 'error' || task.status === 'stopped') && (
          <button type="button" className="zs-btn" data-action="retry" aria-label={named('Retry')} {...stateSlot} onClick={() => void retryTask(task.id)}>
            Retry
          </button>
        )}
        <button
          type="button"
          className="zs-btn danger"
          data-action="delete"
          disabled={running}
          aria-label={named('Delete')}
          onClick={() => useQueueStore.getState().set({ deleting: task })}
        >
          Delete
        </button>
      </div>
    </div>
  );
}

export function QueueTaskList() {
  const snapshot = useShellStore((state) => state.queueSnapshot);
  const selectedId = useShellStore((state) => state.selectedQueueTaskId);
  const canAdd = useQueueStore((state) => state.draftFromRunPage !== null);
  const items = snapshot.items;
  const count = (...statuses: string[]) => items.filter((task) => statuses.includes(task.status)).length;
  return (
    <section className="content-card zq-list" data-testid="queue-list">
      <h2>Task Queue</h2>
      <p className="zs-card-sub">
        FIFO by default, can be reordered manually. Scheduler only starts when worker is free and the task's selected profiles are not blocked.
      </p>
      <div className="zs-toolbar">
        <button type="button" className="zs-btn primary" data-action="add-task" disabled={!canAdd} onClick={() => openTaskForm(null)}>
          Add Task
        </button>
        <button type="button" className="zs-btn" data-action="refresh" onClick={() => void refreshQueue()}>
          Refresh
        </button>
      </div>
      <div className="zq-metrics">
        <div>
          <span>Total</span> <strong>{items.length}</strong>
        </div>
        <div>
          <span>Queued</span> <strong>{count('queued', 'pending')}</strong>
        </div>
        <div>
          <span>Running</span> <strong>{count('running', 'stopping')}</strong>
        </div>
        <div>
          <span>Done / Error</span> <strong>{`${count('completed')} / ${count('error')}`}</strong>
        </div>
      </div>
      {items.length === 0 ? (
        <div className="zs-empty">Queue is empty. Add a task from the current workflow selection.</div>
      ) : (
        items.map((task, index) => (
          <TaskCard key={task.id} task={task} index={index} count={items.length} selected={task.id === selectedId} openIds={snapshot.openBrowserProfileIds} />
        ))
      )}
    </section>
  );
}

function RuntimeLog({ task, loading }: { task: QueueTaskRecord; loading: boolean }) {
  const logs = Array.isArray(task.logs) ? task.logs : [];
  const box = useScrolledToEnd<HTMLDivElement>(logs.length);
  return (
    <div className="zq-log" data-testid="queue-log">
      <div className="zq-log-head">
        <strong>Runtime Log</strong>
        {isRunning(task) && <span className="zs-dot live" aria-hidden="true" />}
        <span className="zs-card-sub">{logs.length} entries</span>
        <div className="zs-spacer" />
        <button type="button" className="zs-btn" title="Copy logs" onClick={() => void navigator.clipboard?.writeText(logCopyText(logs)).catch(() => undefined)}>
          Copy
        </button>
      </div>
      <div className="zs-log" ref={box} role="region" aria-label="Runtime Log" tabIndex={0}>
        {loading && <div>Loading live logs…</div>}
        {logs.length === 0 && !loading && <div>No logs yet. Logs appear here in real-time while the workflow runs.</div>}
        {logs.map((entry, index) => {
          const label = stageLabel(String(entry.stage ?? ''));
          return (
            <div key={index} className="zq-log-line">
              <span>{timeText(entry.timestamp)}</span> <span className={`zq-stage ${label.tone}`}>{label.text}</span> <span>{entry.detail}</span>
            </div>
          );
        })}
      </div>
    </div>
  );
}

export function QueueRuntimePanel({ onRunPage = false }: { onRunPage?: boolean }) {
  const task = useShellStore(useShallow(shownTask));
  const loading = useQueueStore((state) => state.detailLoading);
  if (!task)
    return (
      <section className="content-card" data-testid="queue-runtime">
        <h2>Queue Runtime</h2>
        <div className="zs-empty">Select a queue task to inspect logs, timestamps, and result summary.</div>
      </section>
    );
  const hasResult = hasTaskResult(task);
  return (
    <section className="content-card" data-testid="queue-runtime">
      <h2>Queue Runtime</h2>
      <div className="zq-card-head">
        <strong>{task.workflowName}</strong>
        <span className="zs-pill" data-status={task.status}>
          {task.status}
        </span>
        {onRunPage && (
          <button type="button" className="zs-btn" title="Back to session view" onClick={showSessionView}>
            ✕ Deselect
          </button>
        )}
      </div>
      <div className="zs-card-sub">{task.error || task.detail || 'Queue task is ready.'}</div>
      <dl className="zq-values">
        <dt>Profiles:</dt>
        <dd>{profileDisplay(task)}</dd>
        <dt>Created:</dt>
        <dd>{timeText(task.createdAt)}</dd>
        <dt>Started:</dt>
        <dd>{timeText(task.startedAt)}</dd>
        <dt>Finished:</dt>
        <dd>{timeText(task.finishedAt)}</dd>
        <dt>Workflow ID:</dt>
        <dd>{task.workflowId}</dd>
        <dt>Profile count:</dt>
        <dd>{Math.max(1, taskProfileIds(task).length)}</dd>
        <dt>Output:</dt>
        <dd>{hasResult ? 'available' : 'pending'}</dd>
        <dt>Input:</dt>
        <dd>{cutText(task.inputText ?? '', 64)}</dd>
      </dl>
      <RuntimeLog task={task} loading={loading} />
    </section>
  );
}

export function QueueResultPanel() {
  const task = useShellStore(useShallow(shownTask));
  const loading = useQueueStore((state) => state.detailLoading);
  if (!task) return null;
  const hasResult = hasTaskResult(task);
  return (
    <section className="content-card" data-testid="queue-result">
      <div className="zq-card-head">
        <h2>Queue Result</h2>
        <span className="zs-pill">{task.status}</span>
      </div>
      {loading || awaitsTaskResult(task) ? (
        <div>Loading result...</div>
      ) : hasResult ? (
        <pre className="zs-log" role="region" aria-label="Queue Result" tabIndex={0}>
          {JSON.stringify(task.result, null, 2)}
        </pre>
      ) : (
        <div className="zs-empty">No output available for this task yet.</div>
      )}
    </section>
  );
}

export function QueueTaskFormDialog() {
  const open = useQueueStore((state) => state.formOpen);
  const form = useQueueStore((state) => state.form);
  const editing = useQueueStore((state) => state.editingId);
  const saving = useQueueStore((state) => state.saving);
  const workflows = useShellStore((state) => state.workflows);
  const profiles = useShellStore((state) => state.profiles);
  if (!open) return null;
  const close = () => useQueueStore.getState().set({ formOpen: false, editingId: null });
  const update = (change: Partial<TaskForm>) => useQueueStore.getState().set({ form: { ...useQueueStore.getState().form, ...change } });
  const text = (field: keyof TaskForm) => (event: React.ChangeEvent<HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement>) => update({ [field]: event.target.value });
  // The selector offers records by their id: the queue resolves a task's workflow by record id, and every custom
  // automation shares the one engine id "browser_automation".
  const ready = workflows.filter((workflow) => workflow.enabled && workflow.status === 'ready');
  const toggle = (id: string) => update({ profileIds: form.profileIds.includes(id) ? form.profileIds.filter((item) => item !== id) : [...form.profileIds, id] });
  return (
    <Modal
      title={editing ? 'Edit Queue Task' : 'Add Queue Task'}
      onClose={close}
      testId="queue-form"
      footer={
        <>
          <button type="button" className="zs-btn" onClick={close}>
            Cancel
          </button>
          <button type="button" className="zs-btn primary" data-action="save-task" disabled={saving} onClick={() => void saveTaskForm()}>
            {saving ? 'Saving...' : editing ? 'Update Task' : 'Add Task'}
          </button>
        </>
      }
    >
      <label className="zs-field">
        <span>Workflow</span>
        <select className="zs-select" data-field="workflow" value={form.workflowId} onChange={text('workflowId')}>
          {ready.map((workflow) => (
            <option key={workflow.id} value={workflow.id}>
              {workflow.name}
            </option>
          ))}
        </select>
      </label>
      <div className="zs-field">
        <span>Profiles</span>
        <div className="zs-card-sub">{profileSummary(form.profileIds.length)}</div>
        {profiles.length > 0 ? (
          <>
            <div className="zs-toolbar">
              <button type="button" className="zs-btn" onClick={() => update({ profileIds: [] })}>
                Use Active
              </button>
              <button type="button" className="zs-btn" onClick={() => update({ profileIds: profiles.map((profile) => profile.id) })}>
                Select All
              </button>
              <button type="button" className="zs-btn" onClick={() => update({ profileIds: [] })}>
                Clear
              </button>
            </div>
            <div className="zs-chips">
              {profiles.map((profile) => {
                const chosen = form.profileIds.includes(profile.id);
                return (
                  <button key={profile.id} type="button" className={chosen ? 'zs-chip active' : 'zs-chip'} aria-pressed={chosen} onClick={() => toggle(profile.id)}>
                    {chosen ? '✓ ' : ''}
                    {profile.name}
                  </button>
                );
              })}
            </div>
          </>
        ) : (
          <div className="zs-card-sub">No saved profiles yet. Queue task will use the active profile.</div>
        )}
      </div>
      <label className="zs-field">
        <span>Input</span>
        <textarea
          className="zs-textarea"
          data-field="input"
          rows={7}
          placeholder="One prompt per line, or leave empty for browser workflows that do not need input."
          value={form.inputText}
          onChange={text('inputText')}
        />
      </label>
      <label className="zs-field">
        <span>Style hint</span>
        <input className="zs-input" value={form.styleHint} onChange={text('styleHint')} />
      </label>
      <label className="zs-field">
        <span>Login timeout (sec)</span>
        <input className="zs-input" data-field="timeout" placeholder="0" value={form.manualLoginTimeoutSec} onChange={text('manualLoginTimeoutSec')} />
      </label>
      <label className="zs-field">
        <span>Save directory</span>
        <input className="zs-input" value={form.saveDir} onChange={text('saveDir')} />
      </label>
    </Modal>
  );
}

export function QueueDeleteDialog() {
  const task = useQueueStore((state) => state.deleting);
  if (!task) return null;
  const close = () => useQueueStore.getState().set({ deleting: null });
  return (
    <Modal
      title="Delete Queue Task"
      onClose={close}
      testId="queue-delete"
      footer={
        <>
          <button type="button" className="zs-btn primary danger" data-action="confirm-delete" onClick={() => void deleteTask(task)}>
            Delete
          </button>
          <button type="button" className="zs-btn" onClick={close}>
            Cancel
          </button>
        </>
      }
    >
      <div>
        Delete task <strong>{task.workflowName}</strong> from queue?
      </div>
      <div className="zs-card-sub">{task.inputText ? cutText(task.inputText, 140) : '(empty input)'}</div>
    </Modal>
  );
}
