// The step editor: a custom browser automation edited as a graph of step nodes (toolbox on the left, the canvas
// in the middle, the selected node's settings on the right) and saved as an ordered step list. Texts are fixed
// English texts.
import { useMemo, useState } from 'react';
import {
  Background,
  Controls,
  Handle,
  Position,
  ReactFlow,
  type Connection,
  type Edge,
  type EdgeChangeset,
  type Node,
  type NodeChangeset,
  type NodeProps,
} from '@xyflow/react';
import '@xyflow/react/dist/style.css';
import { FocusReveal } from '../diagram/FocusReveal';
import { useShellStore } from '../../shell/store';
import { LogView } from '../run/LogView';
import { WorkflowDeleteDialog } from '../run/WorkflowDeleteDialog';
import { openFolder } from '../run/runStore';
import { askDeleteWorkflow, exportWorkflowFile, importWorkflowFile } from '../run/workflowActions';
import '../screens.css';
import {
  BUILDER_STEP_TYPES,
  CLICK_MODES,
  NODE_TYPE,
  PALETTE,
  TARGET_MODE_LABELS,
  TYPE_MODES,
  defaultLabel,
  formatTarget,
  formatTypeValue,
  nextStepOf,
  parseTarget,
  parseTypeValue,
  stepLook,
  stepNames,
  stepPreview,
  typeText,
  type BuilderNode,
  type BuilderStep,
  type TargetMode,
} from './builderGraph';
import {
  addStepNode,
  backToRun,
  builderLogEntries,
  builderTaskLive,
  changeStepType,
  connectNodes,
  editWorkflow,
  isEditableBrowserRecord,
  removeLink,
  removeSelectedNode,
  saveAndRunBuilderWorkflow,
  saveBuilderWorkflow,
  selectNode,
  setNextStep,
  startNewWorkflow,
  updateStep,
  useBuilderStore,
} from './builderStore';
import { Icon } from '../../shell/Icon';
import { focusSlot } from '../../shell/focusSlot';
import './builder.css';

type FlowNode = Node<{ step: BuilderStep }, typeof NODE_TYPE>;

function StepNodeCard({ data, selected }: NodeProps<FlowNode>) {
  const step = data.step;
  const look = stepLook(step.stepType);
  return (
    <div
      className={selected ? 'zb-node selected' : 'zb-node'}
      style={{ borderColor: look.color }}
      data-testid="builder-node"
      data-step-id={step.id}
      data-step-type={step.stepType}
      data-enabled={step.enabled}
    >
      <Handle type="target" position={Position.Left} className="zb-handle" data-handle="in" />
      <div className="zb-node-head">
        <Icon name={look.icon} className="zb-node-icon" style={{ color: look.color }} />
        <strong className="zb-node-label">{step.label || defaultLabel(step.stepType)}</strong>
      </div>
      <div className="zb-node-preview" data-testid="builder-node-preview">
        {stepPreview(step)}
      </div>
      <div className="zb-node-foot">
        <span>{typeText(step.stepType)}</span>
        <span className={step.enabled ? 'zb-on' : 'zb-off'}>{step.enabled ? 'Enabled' : 'Disabled'}</span>
      </div>
      <Handle type="source" position={Position.Right} className="zb-handle" data-handle="out" />
    </div>
  );
}

const NODE_TYPES = { [NODE_TYPE]: StepNodeCard };

function onNodesChange(changes: NodeChangeset<FlowNode>): void {
  const removed = new Set<string>();
  for (const change of changes) {
    if (change.type === 'remove') removed.add(change.id);
    else if (change.type === 'select' && change.selected) selectNode(change.id);
  }
  const state = useBuilderStore.getState();
  const nodes = changes.applyTo(state.nodes as FlowNode[]) as unknown as BuilderNode[];
  if (removed.size === 0) {
    state.set({ nodes });
    return;
  }
  // Removing a node removes its edges.
  state.set({
    nodes,
    edges: state.edges.filter((edge) => !removed.has(edge.source) && !removed.has(edge.target)),
    selectedNodeId: state.selectedNodeId && removed.has(state.selectedNodeId) ? null : state.selectedNodeId,
  });
}

function onEdgesChange(changes: EdgeChangeset<Edge>): void {
  const state = useBuilderStore.getState();
  state.set({ edges: changes.applyTo(state.edges as Edge[]) as typeof state.edges });
}

function Canvas() {
  const nodes = useBuilderStore((state) => state.nodes);
  const edges = useBuilderStore((state) => state.edges);
  const selectedId = useBuilderStore((state) => state.selectedNodeId);
  const graphVersion = useBuilderStore((state) => state.graphVersion);
  const flowNodes = useMemo(() => nodes.map((node) => ({ ...node, selected: node.id === selectedId })) as FlowNode[], [nodes, selectedId]);
  // A link is named by its steps' names, not by their generated ids, for a screen reader on the canvas.
  const flowEdges = useMemo(() => {
    const names = stepNames(nodes);
    return edges.map((edge) => ({ ...edge, type: 'smoothstep', ariaLabel: `Link from ${names.get(edge.source) ?? edge.source} to ${names.get(edge.target) ?? edge.target}` }));
  }, [edges, nodes]) as Edge[];
  const [container, setContainer] = useState<HTMLDivElement | null>(null);
  return (
    <div className="zb-canvas" data-testid="builder-canvas" ref={setContainer}>
      <ReactFlow<FlowNode, Edge>
        key={graphVersion}
        nodes={flowNodes}
        edges={flowEdges}
        nodeTypes={NODE_TYPES}
        onNodesChange={onNodesChange}
        onEdgesChange={onEdgesChange}
        onConnect={(connection: Connection) => connectNodes(connection.source, connection.target)}
        fitView
        fitViewOptions={{ maxZoom: 1 }}
        proOptions={{ hideAttribution: true }}
      >
        <Background />
        <Controls />
        <FocusReveal container={container} />
      </ReactFlow>
    </div>
  );
}

// A text whose committed form differs from what the user is typing (targets are stored trimmed): the field
// shows the typed text and starts again from the stored one when another node or mode is chosen.
function useDraft(stored: string, resetKey: string): [string, (text: string) => void] {
  const [draft, setDraft] = useState({ key: resetKey, text: stored });
  if (draft.key !== resetKey) {
    setDraft({ key: resetKey, text: stored });
    return [stored, (text) => setDraft({ key: resetKey, text })];
  }
  return [draft.text, (text) => setDraft({ key: resetKey, text })];
}

function modeOptions(modes: readonly TargetMode[], current: TargetMode): TargetMode[] {
  // A value written in a form the selector does not list keeps its own entry, so it is not rewritten silently.
  return modes.includes(current) ? [...modes] : [...modes, current];
}

function ClickEditor({ step }: { step: BuilderStep }) {
  const parsed = parseTarget(step.value);
  const [target, setTarget] = useDraft(parsed.target, `${step.id}:${parsed.mode}`);
  const write = (mode: TargetMode, text: string) => updateStep(step.id, { value: formatTarget({ mode, target: text }) });
  return (
    <>
      <label className="zs-field">
        <span>Click by</span>
        <select className="zs-select" data-field="click-mode" value={parsed.mode} onChange={(event) => write(event.target.value as TargetMode, target)}>
          {modeOptions(CLICK_MODES, parsed.mode).map((mode) => (
            <option key={mode} value={mode}>
              {TARGET_MODE_LABELS[mode]}
            </option>
          ))}
        </select>
      </label>
      <label className="zs-field">
        <span>{parsed.mode === 'random' ? 'Target filter (optional)' : 'Target'}</span>
        <input
          className="zs-input"
          data-field="click-target"
          value={target}
          onChange={(event) => {
            setTarget(event.target.value);
            write(parsed.mode, event.target.value);
          }}
        />
      </label>
    </>
  );
}

function TypeEditor({ step }: { step: BuilderStep }) {
  const parsed = parseTypeValue(step.value);
  const [target, setTarget] = useDraft(parsed.target, `${step.id}:${parsed.mode}`);
  const write = (mode: TargetMode, targetText: string, text: string) =>
    updateStep(step.id, { value: formatTypeValue({ mode, target: targetText }, text) });
  return (
    <>
      <label className="zs-field">
        <span>Find input by</span>
        <select className="zs-select" data-field="type-mode" value={parsed.mode} onChange={(event) => write(event.target.value as TargetMode, target, parsed.text)}>
          {modeOptions(TYPE_MODES, parsed.mode).map((mode) => (
            <option key={mode} value={mode}>
              {TARGET_MODE_LABELS[mode]}
            </option>
          ))}
        </select>
      </label>
      <label className="zs-field">
        <span>Input target</span>
        <input
          className="zs-input"
          data-field="type-target"
          value={target}
          onChange={(event) => {
            setTarget(event.target.value);
            write(parsed.mode, event.target.value, parsed.text);
          }}
        />
      </label>
      <label className="zs-field">
        <span>Text to type</span>
        <input className="zs-input" data-field="type-text" value={parsed.text} onChange={(event) => write(parsed.mode, target, event.target.value)} />
      </label>
    </>
  );
}

function OutputVarField({ step }: { step: BuilderStep }) {
  return (
    <label className="zs-field">
      <span>Save result to variable (use {'{varName}'} in later steps)</span>
      <input className="zs-input" data-field="output-var" value={step.outputVar} onChange={(event) => updateStep(step.id, { outputVar: event.target.value })} />
    </label>
  );
}

function NodeEditor({ step }: { step: BuilderStep }) {
  const valueField = (label: string) => (
    <label className="zs-field">
      <span>{label}</span>
      <input className="zs-input" data-field="value" value={step.value} onChange={(event) => updateStep(step.id, { value: event.target.value })} />
    </label>
  );
  return (
    <div className="zb-editor" data-testid="builder-node-editor" data-step-id={step.id}>
      <label className="zs-field">
        <span>Type</span>
        <select className="zs-select" data-field="type" value={step.stepType} onChange={(event) => changeStepType(step.id, event.target.value)}>
          {BUILDER_STEP_TYPES.map((type) => (
            <option key={type} value={type}>
              {typeText(type)}
            </option>
          ))}
        </select>
      </label>
      <label className="zs-field">
        <span>Label</span>
        <input className="zs-input" data-field="label" placeholder="Node label" value={step.label} onChange={(event) => updateStep(step.id, { label: event.target.value })} />
      </label>
      {step.stepType === 'evaluate_js' ? (
        <>
          <label className="zs-field">
            <span>JavaScript (runs in page context, return value saved to variable)</span>
            <textarea className="zs-textarea" data-field="value" rows={6} value={step.value} onChange={(event) => updateStep(step.id, { value: event.target.value })} />
          </label>
          <OutputVarField step={step} />
        </>
      ) : step.stepType === 'extract_text' ? (
        <>
          {valueField('CSS selector (extracts innerText of matched element)')}
          <OutputVarField step={step} />
        </>
      ) : step.stepType === 'click' ? (
        <ClickEditor step={step} />
      ) : step.stepType === 'type' ? (
        <TypeEditor step={step} />
      ) : (
        valueField('Value')
      )}
      <label className="zb-check">
        <input type="checkbox" data-field="enabled" checked={step.enabled} onChange={(event) => updateStep(step.id, { enabled: event.target.checked })} />
        <span>Enabled</span>
      </label>
    </div>
  );
}

function Toolbox() {
  const importing = useBuilderStore((state) => state.importing);
  const workflows = useShellStore((state) => state.workflows);
  const custom = workflows.filter(isEditableBrowserRecord);
  return (
    <aside className="content-card zb-toolbox" data-testid="builder-toolbox">
      <div className="zr-row">
        <h2>Toolbox</h2>
        <div className="zs-spacer" />
        <button type="button" className="zs-btn" data-action="import" disabled={importing} onClick={() => void importWorkflowFile('builder')}>
          {importing ? 'Importing...' : 'Import'}
        </button>
        <button type="button" className="zs-btn" data-action="new" onClick={startNewWorkflow}>
          New
        </button>
      </div>
      <p className="zs-card-sub">Add node from toolbox, then connect nodes by dragging edges in the canvas.</p>
      {PALETTE.map((group) => (
        <div key={group.title} className="zb-palette">
          <div className="zs-group-head">{group.title}</div>
          {group.items.map((item) => {
            const look = stepLook(item.type);
            return (
              <button key={item.type} type="button" className="zb-palette-item" data-palette={item.type} onClick={() => addStepNode(item.type)}>
                <Icon name={look.icon} style={{ color: look.color }} />
                {item.label}
              </button>
            );
          })}
        </div>
      ))}
      <div className="zs-group-head">Workflows</div>
      {custom.length === 0 ? (
        <div className="zs-card-sub">No custom workflows yet.</div>
      ) : (
        custom.map((record) => (
          <button key={record.id} type="button" className="zb-workflow" data-workflow-id={record.id} onClick={() => editWorkflow(record)}>
            <strong>{record.name}</strong>
            <span className="zs-card-sub">{typeText(record.workflowId)}</span>
          </button>
        ))
      )}
    </aside>
  );
}

function SaveButton() {
  const editingId = useBuilderStore((state) => state.editingId);
  const saving = useBuilderStore((state) => state.saving);
  const name = useBuilderStore((state) => state.name);
  return (
    <button type="button" className="zs-btn primary" data-action="save-workflow" disabled={saving || !name.trim()} onClick={() => void saveBuilderWorkflow()}>
      {saving ? 'Saving...' : editingId ? 'Save changes' : 'Create workflow'}
    </button>
  );
}

function BuilderLog() {
  const task = useBuilderStore((state) => state.task);
  const runtimeLog = useBuilderStore((state) => state.runtimeLog);
  const entries = useMemo(() => builderLogEntries({ task, runtimeLog }), [task, runtimeLog]);
  return <LogView title="Runtime Log" entries={entries} live={builderTaskLive({ task })} emptyText="Hit “Save + Run” — logs appear here in real-time." testId="builder-log" />;
}

function Editor() {
  const state = useBuilderStore();
  const workflows = useShellStore((shell) => shell.workflows);
  const editing = state.editingId ? (workflows.find((record) => record.id === state.editingId) ?? null) : null;
  return (
    <section className="content-card zb-center" data-testid="builder-editor" data-editing-id={state.editingId ?? ''}>
      <div className="zr-row">
        <h2>{state.editingId ? 'Edit Workflow' : 'Create Workflow'}</h2>
        <div className="zs-spacer" />
        {editing && (
          <button type="button" className="zs-btn danger" data-action="delete-workflow" onClick={() => askDeleteWorkflow(editing)}>
            Delete
          </button>
        )}
        <button
          type="button"
          className="zs-btn"
          data-action="export"
          disabled={!state.editingId || state.exporting}
          onClick={() => state.editingId && void exportWorkflowFile(state.editingId, 'builder')}
        >
          Export
        </button>
        <button type="button" className="zs-btn" data-action="back-to-run" disabled={state.saving} onClick={backToRun}>
          Back to Run
        </button>
        <SaveButton />
      </div>
      <div className="zr-two">
        <label className="zs-field">
          <span>Workflow name</span>
          <input
            className="zs-input"
            data-field="name"
            required
            placeholder="YouTube automation flow"
            value={state.name}
            onChange={(event) => state.set({ name: event.target.value })}
          />
        </label>
        <label className="zs-field">
          <span>Provider label</span>
          <input
            className="zs-input"
            data-field="provider"
            placeholder="Browser Automation"
            value={state.provider}
            onChange={(event) => state.set({ provider: event.target.value })}
          />
        </label>
        <label className="zs-field">
          <span>Engine</span>
          <input className="zs-input" value={state.engine} readOnly />
        </label>
        <label className="zb-check">
          <input type="checkbox" data-field="workflow-enabled" checked={state.enabled} onChange={(event) => state.set({ enabled: event.target.checked })} />
          <span>Enabled</span>
        </label>
      </div>
      <div className="zs-card-sub">Tip: Click/Type supports friendly modes so users do not need raw CSS selectors for most cases.</div>
      <Canvas />
      <div className="zs-toolbar">
        <button type="button" className="zs-btn" disabled={state.saving} onClick={backToRun}>
          Back to Run
        </button>
        <SaveButton />
        <button type="button" className="zs-btn primary" data-action="save-and-run" disabled={state.adding || state.saving} onClick={() => void saveAndRunBuilderWorkflow()}>
          {state.adding ? 'Running...' : 'Save + Run'}
        </button>
        <button type="button" className="zs-btn" data-action="open-folder" onClick={() => void openFolder(null)}>
          Open Folder
        </button>
      </div>
      <BuilderLog />
    </section>
  );
}

// The selected node's links, each with its "Remove", and its next step: the keyboard's way to join two nodes,
// take a link away and change the steps' order, all of which the canvas does by dragging. When a link goes with
// its button, the focus goes on to the first link left, else to the next step's choice.
function NodeLinks({ nodeId }: { nodeId: string }) {
  const nodes = useBuilderStore((state) => state.nodes);
  const edges = useBuilderStore((state) => state.edges);
  const names = useMemo(() => stepNames(nodes), [nodes]);
  const next = nextStepOf(edges, nodes, nodeId);
  const links = edges.filter((edge) => (edge.source === nodeId || edge.target === nodeId) && names.has(edge.source) && names.has(edge.target));
  return (
    <div className="zb-links" data-testid="builder-node-links">
      <div className="zs-group-head">Links</div>
      {links.length === 0 ? (
        <div className="zs-card-sub">No links.</div>
      ) : (
        <ul className="zb-link-list">
          {links.map((edge) => {
            const from = names.get(edge.source);
            const to = names.get(edge.target);
            return (
              <li key={edge.id} data-edge-id={edge.id}>
                <span>
                  {from} → {to}
                </span>
                <button type="button" className="zs-btn" aria-label={`Remove link from ${from} to ${to}`} {...focusSlot('builder-links')} onClick={() => removeLink(edge.id)}>
                  Remove
                </button>
              </li>
            );
          })}
        </ul>
      )}
      <label className="zs-field">
        <span>Next step</span>
        <select
          className="zs-select"
          data-field="next-step"
          value={next.kind === 'one' ? next.target : next.kind === 'several' ? SEVERAL_NEXT : ''}
          {...focusSlot('builder-links')}
          onChange={(event) => setNextStep(nodeId, event.target.value || null)}
        >
          <option value="">None</option>
          {next.kind === 'several' && (
            <option value={SEVERAL_NEXT} disabled>
              Several steps (see Links)
            </option>
          )}
          {nodes
            .filter((node) => node.id !== nodeId)
            .map((node) => (
              <option key={node.id} value={node.id}>
                {names.get(node.id)}
              </option>
            ))}
        </select>
      </label>
    </div>
  );
}

// The value the next step's choice shows for a node joined to several steps on the canvas, in a form the ids the
// editor makes for its steps ("step-…") never take.
const SEVERAL_NEXT = '(several)';

function NodeConfig() {
  const nodes = useBuilderStore((state) => state.nodes);
  const selectedId = useBuilderStore((state) => state.selectedNodeId);
  const saving = useBuilderStore((state) => state.saving);
  const name = useBuilderStore((state) => state.name);
  const selected = nodes.find((node) => node.id === selectedId) ?? null;
  return (
    <aside className="content-card zb-config" data-testid="builder-node-config">
      <div className="zr-row">
        <h2>Node Config</h2>
        <div className="zs-spacer" />
        <button type="button" className="zs-btn" data-action="node-save" disabled={saving || !name.trim()} onClick={() => void saveBuilderWorkflow()}>
          Save
        </button>
        <button type="button" className="zs-btn danger" data-action="node-delete" disabled={!selected} onClick={removeSelectedNode}>
          Delete
        </button>
      </div>
      {selected ? (
        <>
          <NodeEditor key={selected.id} step={selected.data.step} />
          <NodeLinks nodeId={selected.id} />
        </>
      ) : (
        <div className="zs-empty">Select one node to edit details.</div>
      )}
    </aside>
  );
}

export default function BuilderScreen() {
  return (
    <div className="zb-page" data-testid="builder-page">
      <Toolbox />
      <Editor />
      <NodeConfig />
      <WorkflowDeleteDialog />
    </div>
  );
}
