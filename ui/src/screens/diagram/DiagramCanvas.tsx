// The graph view that shows a flow diagram: pan, zoom, mini-map, the fitting rules of the preview and of the
// live and replay views, following the running step, and dragging in the preview.
import '@xyflow/react/dist/style.css';
import './diagram.css';
import { useEffect, useId, useMemo, useRef, useState } from 'react';
import {
  Background,
  BackgroundVariant,
  Controls,
  MiniMap,
  ReactFlow,
  useReactFlow,
  type AriaLabelConfig,
  type ColorMode,
  type NodeChangeset,
  type ProOptions,
} from '@xyflow/react';
import { useT, type Translate } from '../../i18n';
import { useThemeStore } from '../../theme';
import { DiagramContext, EDGE_TYPES, NODE_TYPES, type DiagramContextValue } from './DiagramParts';
import { itemsBounds, minimapColour, newlyRunning, previewViewport, withGroupMoves, type DiagramItem, type RoutedEdgeItem, type WorkflowNodeData } from './diagramItems';
import type { NodeState } from './edgeStyle';
import type { Point } from './savedPositions';
import { FocusReveal } from './FocusReveal';
import { spokenEdge, spokenItem, type DiagramWords } from './diagramSpeech';
import { pointerHold } from './viewMoves';

export interface DiagramCanvasProps {
  items: DiagramItem[];
  edges: RoutedEdgeItem[];
  preview: boolean;
  // The replay of a past run: read-only, thumbnails always on.
  replay: boolean;
  draggable: boolean;
  // Called when a drag ends, with the position of every item.
  onChange?: (positions: Record<string, Point>) => void;
  selectedKey?: string | null;
  onSelect?: (nodeId: string, iter: number | null) => void;
  thumbnails?: Readonly<Record<string, string>> | null;
  onOpenImage?: (src: string) => void;
  testId?: string;
}

const FIT_DELAY_MS = 50;
// The mini-map's size in the preview and in the other views, and the margin the view keeps around its panels.
const MINIMAP = { preview: { width: 120, height: 80 }, full: { width: 170, height: 120 } };
const PANEL_MARGIN = 15;

// The margins of a fit of the live view and the replay: a fifth of the view in each direction, and at the
// bottom at least what the zoom controls and the mini-map take, so that they cover no step. The view reads
// plain numbers as pixels.
function fitPadding(viewHeight: number) {
  const bottom = Math.max(Math.round(viewHeight * 0.1), MINIMAP.full.height + 2 * PANEL_MARGIN);
  return { x: '10%', top: '10%', bottom: `${bottom}px` } as const;
}

function statesOf(items: readonly DiagramItem[]): Record<string, NodeState> {
  const states: Record<string, NodeState> = {};
  for (const item of items) if (item.type === 'workflowNode') states[item.id] = (item.data as WorkflowNodeData).state;
  return states;
}

// Fits the view when the items first appear or their number changes, and when the canvas changes size; the
// live view also moves to each step that starts running. None of these moves starts while a pointer button is
// held (it waits for the release), so the pressed control stays under the pointer until its click.
function Fitting({ items, preview, follow, container }: { items: DiagramItem[]; preview: boolean; follow: boolean; container: HTMLDivElement | null }) {
  const flow = useReactFlow();
  const [fitSlot, followSlot] = useState(() => [{}, {}]);
  const fit = useRef<(duration: number) => void>(() => undefined);
  fit.current = (duration: number) => {
    if (!container) return;
    if (preview) {
      const bounds = itemsBounds(flow.getNodes());
      if (!bounds) return;
      void flow.setViewport(previewViewport(container.clientWidth, container.clientHeight, bounds));
    } else void flow.fitView({ padding: fitPadding(container.clientHeight), minZoom: 0.55, maxZoom: 0.9, duration });
  };

  useEffect(() => {
    const hold = pointerHold();
    return () => {
      hold.forget(fitSlot);
      hold.forget(followSlot);
    };
  }, [fitSlot, followSlot]);

  const count = items.length;
  useEffect(() => {
    if (count === 0) return;
    const timer = setTimeout(() => pointerHold().run(fitSlot, () => fit.current(300)), FIT_DELAY_MS);
    return () => clearTimeout(timer);
  }, [count, fitSlot]);

  useEffect(() => {
    if (!container || typeof ResizeObserver === 'undefined') return;
    let frame = 0;
    const observer = new ResizeObserver(() => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => pointerHold().run(fitSlot, () => fit.current(200)));
    });
    observer.observe(container);
    return () => {
      cancelAnimationFrame(frame);
      observer.disconnect();
    };
  }, [container, fitSlot]);

  const before = useRef<Record<string, NodeState>>(statesOf(items));
  useEffect(() => {
    const now = statesOf(items);
    const started = follow ? newlyRunning(items, before.current, now) : null;
    before.current = now;
    if (!started) return;
    const width = started.width ?? 340;
    pointerHold().run(followSlot, () => {
      const zoom = Math.min(Math.max(flow.getZoom(), 0.6), 0.85);
      void flow.setCenter(started.position.x + width / 2, started.position.y + 32, { zoom, duration: 500 });
    });
  }, [items, follow, flow, followSlot]);
  return null;
}

// The texts the view holds of its own, in the interface's language (the view's defaults are English). Its
// keyboard handling of nodes (select, move with the arrows, delete) is off, as none of that is allowed here, so
// no item refers to its description of it; what the page holds of it still reads the view's own help.
function viewLabels(t: Translate, stepHelp: string): Partial<AriaLabelConfig> {
  return {
    'node.a11yDescription.default': stepHelp,
    'node.a11yDescription.keyboardDisabled': stepHelp,
    'edge.a11yDescription.default': '',
    'controls.ariaLabel': t('wf.diagram.controls'),
    'controls.zoomIn.ariaLabel': t('wf.diagram.zoomIn'),
    'controls.zoomOut.ariaLabel': t('wf.diagram.zoomOut'),
    'controls.fitView.ariaLabel': t('wf.diagram.fitView'),
    'minimap.ariaLabel': t('wf.diagram.minimap'),
  };
}

// A link is named by the steps it joins, in the interface's language, where the view would name it in English
// by the steps' ids.
function namedEdges(edges: readonly RoutedEdgeItem[], items: readonly DiagramItem[], t: Translate, words: DiagramWords): RoutedEdgeItem[] {
  const names = new Map<string, string>();
  for (const item of items) {
    const label = (item.data as { label?: unknown }).label;
    if (typeof label === 'string' && label) names.set(item.id, label);
  }
  return edges.map((edge) => spokenEdge(edge, t('wf.diagram.link', { from: names.get(edge.source) ?? edge.source, to: names.get(edge.target) ?? edge.target }), words));
}

// The view's attribution link is not shown, as on the step builder's canvas: opened from the page it would
// leave the application's window instead of going through the application's opener.
const PRO_OPTIONS: ProOptions = { hideAttribution: true };

// "light" and "dark" force the view's colours; "system" leaves them to the system's colour scheme.
function colorModeOf(mode: string): ColorMode | undefined {
  return mode === 'light' || mode === 'dark' ? mode : undefined;
}

export function DiagramCanvas(props: DiagramCanvasProps) {
  const { items, edges, preview, replay, draggable, onChange } = props;
  const t = useT();
  const mode = useThemeStore((state) => state.mode);
  // A step is picked with Enter on its name outside the preview; a group folds with Enter in every view.
  const stepHelpId = useId();
  const groupHelpId = useId();
  const stepHelp = preview ? '' : t('wf.diagram.stepHelp');
  const words = useMemo<DiagramWords>(
    () => ({ step: t('wf.diagram.step'), group: t('wf.diagram.group'), link: t('wf.diagram.linkRole'), stepHelpId: preview ? null : stepHelpId, groupHelpId }),
    [t, preview, stepHelpId, groupHelpId],
  );
  const labels = useMemo(() => viewLabels(t, stepHelp), [t, stepHelp]);
  const shownEdges = useMemo(() => namedEdges(edges, items, t, words), [edges, items, t, words]);
  const spoken = useMemo(() => items.map((item) => spokenItem(item, words)), [items, words]);
  const [container, setContainer] = useState<HTMLDivElement | null>(null);
  const [nodes, setNodes] = useState<DiagramItem[]>(spoken);
  const current = useRef(nodes);
  current.current = nodes;
  useEffect(() => {
    setNodes(spoken);
  }, [spoken]);
  // A drag's last move and its end arrive together; the positions are handed on once the move is applied.
  const [dragEnded, setDragEnded] = useState(false);
  useEffect(() => {
    if (!dragEnded) return;
    setDragEnded(false);
    const positions: Record<string, Point> = {};
    for (const item of nodes) positions[item.id] = { x: item.position.x, y: item.position.y };
    onChange?.(positions);
  }, [dragEnded, nodes, onChange]);

  const context = useMemo<DiagramContextValue>(
    () => ({
      preview,
      replay,
      selectedKey: props.selectedKey ?? null,
      onSelect: props.onSelect ?? null,
      thumbnails: props.thumbnails ?? null,
      onOpenImage: props.onOpenImage ?? null,
    }),
    [preview, replay, props.selectedKey, props.onSelect, props.thumbnails, props.onOpenImage],
  );

  const onNodesChange = (changes: NodeChangeset<DiagramItem>) => {
    const moves = changes.getByType('position').filter((change) => change.position !== undefined);
    if (moves.length > 0) {
      const known = new Set(moves.map((move) => move.id));
      for (const move of withGroupMoves(current.current, moves.map((change) => ({ id: change.id, position: change.position as Point }))))
        if (!known.has(move.id)) changes.add({ id: move.id, type: 'position', position: move.position, dragging: true });
    }
    setNodes((shown) => changes.applyTo(shown));
  };

  return (
    <div className={preview ? 'wf-canvas is-preview' : 'wf-canvas'} ref={setContainer} data-testid={props.testId}>
      <DiagramContext.Provider value={context}>
        <ReactFlow<DiagramItem, RoutedEdgeItem>
          nodes={nodes}
          edges={shownEdges}
          nodeTypes={NODE_TYPES}
          edgeTypes={EDGE_TYPES}
          onNodesChange={onNodesChange}
          onNodeDragStop={() => setDragEnded(true)}
          forceColorMode={colorModeOf(mode)}
          minZoom={0.15}
          maxZoom={2.5}
          panOnScroll
          panActivationKeyCode="Space"
          zoomOnDoubleClick={false}
          nodesConnectable={false}
          elementsSelectable={false}
          nodesFocusable={false}
          edgesFocusable={false}
          nodesDraggable={draggable}
          proOptions={PRO_OPTIONS}
          ariaLabelConfig={labels}
          disableKeyboardA11y
        >
          <Background variant={BackgroundVariant.Dots} gap={20} size={1} color="#d6d8dc" style={{ opacity: 0.55 }} />
          <Controls showInteractive={false} />
          <MiniMap<DiagramItem>
            pannable
            zoomable
            width={preview ? MINIMAP.preview.width : MINIMAP.full.width}
            height={preview ? MINIMAP.preview.height : MINIMAP.full.height}
            nodeColor={minimapColour}
            nodeStrokeColor="transparent"
            maskColor="rgba(0, 0, 0, 0.15)"
          />
          <Fitting items={items} preview={preview} follow={!preview && !replay} container={container} />
          <FocusReveal container={container} />
        </ReactFlow>
      </DiagramContext.Provider>
      {!preview && (
        <div id={stepHelpId} hidden>
          {stepHelp}
        </div>
      )}
      <div id={groupHelpId} hidden>
        {t('wf.diagram.groupHelp')}
      </div>
    </div>
  );
}
