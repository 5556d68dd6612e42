// The drawings of the diagram's items: a step card, a group header, a group box and a routed link. The
// canvas hands them what is shared (preview or replay, the selection, the thumbnails) through a context.
import { createContext, useContext, type CSSProperties, type MouseEvent } from 'react';
import { BaseEdge, Handle, Position, getSmoothStepPath, type EdgeProps, type NodeProps } from '@xyflow/react';
import { useT } from '../../i18n';
import { activateOnKeys } from '../keyActivation';
import { nodeCategory } from './nodeLook';
import type { GroupBoxItem, RoutedEdgeItem, WorkflowGroupItem, WorkflowNodeItem } from './diagramItems';
import type { NodeState } from './edgeStyle';
import { CORNER_RADIUS, arrivalDirection, arrowhead, departureDirection, labelPoint, roundedPath, shortenEnd, snapToHandles } from './edgePath';
import { Icon } from '../../shell/Icon';

export interface DiagramContextValue {
  preview: boolean;
  replay: boolean;
  selectedKey: string | null;
  onSelect: ((nodeId: string, iter: number | null) => void) | null;
  // Image addresses by node key; thumbnails are shown only where one exists.
  thumbnails: Readonly<Record<string, string>> | null;
  onOpenImage: ((src: string) => void) | null;
}

export const DiagramContext = createContext<DiagramContextValue>({
  preview: true,
  replay: false,
  selectedKey: null,
  onSelect: null,
  thumbnails: null,
  onOpenImage: null,
});

// Handles sit as points on the box's border, so the view's handle positions are the routed points' ends.
const HANDLE_BASE: CSSProperties = {
  width: 0,
  height: 0,
  minWidth: 0,
  minHeight: 0,
  border: 0,
  padding: 0,
  background: 'transparent',
  transform: 'none',
  right: 'auto',
  bottom: 'auto',
  opacity: 0,
  pointerEvents: 'none',
};
const HANDLES: { id: string; type: 'source' | 'target'; position: Position; left: string; top: string }[] = [
  { id: 't', type: 'target', position: Position.Top, left: '50%', top: '0px' },
  { id: 'l', type: 'target', position: Position.Left, left: '0px', top: '24px' },
  { id: 'l2', type: 'target', position: Position.Left, left: '0px', top: '46px' },
  { id: 'r2', type: 'target', position: Position.Right, left: '100%', top: '46px' },
  { id: 'b', type: 'source', position: Position.Bottom, left: '50%', top: '100%' },
  { id: 'r', type: 'source', position: Position.Right, left: '100%', top: '24px' },
  { id: 'sl', type: 'source', position: Position.Left, left: '0px', top: '46px' },
];

function BoxHandles() {
  return (
    <>
      {HANDLES.map((handle) => (
        <Handle
          key={handle.id}
          id={handle.id}
          type={handle.type}
          position={handle.position}
          isConnectable={false}
          className="wf-handle"
          style={{ ...HANDLE_BASE, left: handle.left, top: handle.top }}
        />
      ))}
    </>
  );
}

// What a step's colour says, in words for assistive technology: its state in a run, "not run" included for a
// step the run has not reached (nothing in the preview, which shows no run).
const SPOKEN_STATES: ReadonlySet<NodeState> = new Set(['idle', 'running', 'done', 'error']);

function StateWords({ state, shown }: { state: NodeState; shown: boolean }) {
  const t = useT();
  if (!shown || !SPOKEN_STATES.has(state)) return null;
  return <span className="visually-hidden">{`, ${t(`runner.node.state.${state}`)}`}</span>;
}

// Enter selects a step or folds a group, as a click does. Space stays the canvas's key for panning with the
// pointer, which a user holds after a click on a card has given it the focus.
const onEnter = (action: () => void) => activateOnKeys(action, ['Enter']);

export function WorkflowNodeView({ data }: NodeProps<WorkflowNodeItem>) {
  const t = useT();
  const { preview, replay, selectedKey, onSelect, thumbnails, onOpenImage } = useContext(DiagramContext);
  const key = data.iter === null ? data.nodeId : `${data.nodeId}_${data.iter}`;
  const picked = !preview && selectedKey === key;
  const live = !preview && !replay;
  const stateClass = live && data.runTarget ? 'run-target' : selectedKey === key ? 'active' : data.state;
  const thumbnail = !preview ? (thumbnails?.[key] ?? null) : null;
  const select = () => {
    if (!preview) onSelect?.(data.nodeId, data.iter);
  };
  // A click anywhere on the card selects its step; the keyboard selects it through the step's name, a button of
  // its own beside the card's other buttons (a button inside a button is one no screen reader can reach), which
  // says when its step is the one the side panel shows (a press picks a step, it never unpicks one). Outside
  // the preview the card never starts a pan of the canvas: a press that moves a pixel or two before its release
  // (a touchpad's jitter) is still a click.
  return (
    <div
      className={`wf-node cat-${nodeCategory(data.type)} is-${stateClass}${data.grouped ? ' grouped' : ''}${preview ? '' : ' nopan'}`}
      data-step={data.nodeId}
      data-state={data.state}
      onClick={select}
    >
      <BoxHandles />
      <div className="wf-node-head">
        <span className="wf-node-bar" />
        <Icon name={data.icon} className="wf-node-icon" />
        <span
          className="wf-node-text"
          role={preview ? undefined : 'button'}
          tabIndex={preview ? undefined : 0}
          aria-current={picked ? 'true' : undefined}
          onKeyDown={preview ? undefined : onEnter(select)}
        >
          <span className="wf-node-label">{data.label}</span>
          <span className="wf-node-type">
            {data.type}
            {data.iter !== null && ` · ${t('runner.node.iter', { n: data.iter + 1 })}`}
          </span>
          <StateWords state={data.state} shown={!preview} />
        </span>
        <span className={`wf-node-dot is-${data.state}`} />
        {live && data.onRunTo && (
          <button
            type="button"
            className="wf-runto nodrag nopan"
            title={data.runToText}
            aria-label={t('runner.node.runToStep', { action: data.runToText, name: data.label })}
            data-testid="run-to"
            onClick={(event: MouseEvent) => {
              event.stopPropagation();
              data.onRunTo?.();
            }}
            onKeyDown={(event) => event.stopPropagation()}
          >
            <Icon name="play_arrow" />
          </button>
        )}
      </div>
      {thumbnail && (
        <button
          type="button"
          className="zs-image-btn wide nodrag nopan"
          aria-label={t('common.viewImage', { name: data.label })}
          aria-haspopup="dialog"
          data-action="open-image"
          onClick={(event: MouseEvent) => {
            event.stopPropagation();
            onOpenImage?.(thumbnail);
          }}
          onKeyDown={(event) => event.stopPropagation()}
        >
          <img className="wf-node-thumb nodrag" src={thumbnail} alt="" />
        </button>
      )}
    </div>
  );
}

export function WorkflowGroupView({ data }: NodeProps<WorkflowGroupItem>) {
  const t = useT();
  const { preview } = useContext(DiagramContext);
  const title = data.collapsed ? t('wf.preview.groupExpand') : t('wf.preview.groupCollapse');
  return (
    <div
      className={`wf-group-head is-${data.state}${data.collapsed ? ' collapsed' : ''}${preview ? '' : ' nopan'}`}
      data-group={data.groupId}
      data-state={data.state}
      role="button"
      tabIndex={0}
      title={title}
      aria-expanded={!data.collapsed}
      onClick={data.onToggle}
      onKeyDown={onEnter(data.onToggle)}
    >
      <BoxHandles />
      {preview && (
        <Icon name="drag_indicator" className="wf-group-grip" title={t('wf.preview.groupDrag')} onClick={(event) => event.stopPropagation()} />
      )}
      <Icon name={data.icon} className="wf-group-icon" />
      <span className="wf-node-text">
        <span className="wf-node-label">{data.label}</span>
        {data.subtitle && <span className="wf-node-type">{data.subtitle}</span>}
        <StateWords state={data.state} shown={!preview} />
      </span>
      <span className="wf-group-count">{data.memberCount}</span>
      <Icon name={data.collapsed ? 'expand_more' : 'expand_less'} className="wf-group-chevron" />
    </div>
  );
}

export function GroupBoxView({ data }: NodeProps<GroupBoxItem>) {
  return <div className={`wf-group-box is-${data.state}`} data-group-box={data.groupId} />;
}

export function RoutedEdgeView(props: EdgeProps<RoutedEdgeItem>) {
  const { data, sourceX, sourceY, targetX, targetY, sourcePosition, targetPosition, animated } = props;
  if (!data) return null;
  const source = { x: sourceX, y: sourceY };
  const target = { x: targetX, y: targetY };
  const arrowLength = 4 + 1.6 * data.width;
  const snapped = snapToHandles(data.points, source, target);
  let path: string;
  let head: string;
  let label: { x: number; y: number };
  if (snapped) {
    const last = snapped[snapped.length - 1];
    const before = snapped[snapped.length - 2];
    head = arrowhead(last, { x: last.x - before.x, y: last.y - before.y }, data.width).path;
    path = roundedPath(shortenEnd(snapped, arrowLength));
    label = labelPoint(snapped);
  } else {
    // The nodes were moved away from the computed layout: the view's own stepped path joins the handles.
    const direction = arrivalDirection(data.handles.target);
    head = arrowhead(target, direction, data.width).path;
    [path] = getSmoothStepPath({
      sourceX,
      sourceY,
      sourcePosition,
      targetX: targetX - direction.x * arrowLength,
      targetY: targetY - direction.y * arrowLength,
      targetPosition,
      borderRadius: CORNER_RADIUS,
    });
    const away = departureDirection(data.handles.source);
    const reach = Math.min(30, Math.hypot(targetX - sourceX, targetY - sourceY) / 2);
    label = { x: sourceX + away.x * reach, y: sourceY + away.y * reach };
  }
  const colour = data.stroke;
  return (
    <g className={`wf-edge${animated ? ' is-animated' : ''}`} opacity={data.opacity} data-edge={props.id}>
      <BaseEdge
        path={path}
        style={{ stroke: colour, strokeWidth: data.width, strokeDasharray: data.dash ?? undefined, fill: 'none' }}
        interactionWidth={0}
      />
      <path d={head} fill={colour} stroke="none" />
      {data.label && (
        <g className={`wf-edge-label${data.solidLabel ? ' solid' : ''}`} transform={`translate(${label.x}, ${label.y})`}>
          <rect x={-15} y={-8} width={30} height={16} rx={8} fill={data.solidLabel ? (data.labelColor ?? colour) : 'var(--surface, #fff)'} stroke={data.labelColor ?? colour} />
          <text textAnchor="middle" dominantBaseline="central" fontSize={9} fontWeight={700} fill={data.solidLabel ? '#fff' : (data.labelColor ?? colour)}>
            {data.label}
          </text>
        </g>
      )}
    </g>
  );
}

export const NODE_TYPES = { workflowNode: WorkflowNodeView, workflowGroup: WorkflowGroupView, groupBox: GroupBoxView };
export const EDGE_TYPES = { routed: RoutedEdgeView };
