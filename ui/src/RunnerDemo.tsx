// The runner demo page: a fixed flow with fixed run states and two screenshots, drawn by the live flow diagram
// at the full height of the window, so the diagram can be looked at without a worker. It never calls the
// application. It is loaded on demand and takes the runner store, the diagram's building functions, the
// diagram view and the interface runtime from the main module, which shares them with it.
import { useCallback, useEffect, useMemo } from 'react';
import { DiagramCanvas } from './screens/diagram/DiagramCanvas';
import { buildDiagramItems, buildDiagramLayout } from './screens/diagram/diagramItems';
import { toggleCollapsedGroup } from './screens/workflows/FlowDetail';
import { Lightbox } from './screens/workflows/Lightbox';
import { emptyRunState, useRunStore, type NodeState } from './screens/workflows/runState';
import { CHAT_PAGE_SHOT, SAVED_IMAGES_SHOT } from './runnerDemoShots';
import './screens/workflows/runner.css';

export const DEMO_GROUP = {
  id: 'upload',
  label: 'Upload ảnh',
  subtitle: 'Disclaimer + chọn file',
  icon: 'upload',
};

interface DemoNode {
  id: string;
  type: string;
  label: string;
  group: string | null;
  state: NodeState | null;
}

export const DEMO_NODES: DemoNode[] = [
  { id: 'n0', type: 'browser_session', label: 'Mở browser', group: null, state: 'done' },
  { id: 'n1', type: 'goto', label: 'Vào Gemini', group: null, state: 'done' },
  { id: 'n2', type: 'resolve_images', label: 'Resolve ảnh', group: null, state: 'done' },
  { id: 'c1', type: 'click', label: 'Mở menu upload', group: 'upload', state: null },
  { id: 'c2', type: 'wait', label: 'Chờ disclaimer', group: 'upload', state: null },
  { id: 'c3', type: 'click', label: 'Bấm đồng ý', group: 'upload', state: null },
  { id: 'c4', type: 'upload_file', label: 'Upload ảnh', group: 'upload', state: null },
  { id: 'n3', type: 'type', label: 'Nhập prompt', group: null, state: null },
  { id: 'n4', type: 'click', label: 'Gửi', group: null, state: 'running' },
  { id: 'shot1', type: 'screenshot', label: 'Chụp màn hình', group: null, state: 'done' },
  { id: 'n5', type: 'save_images_to_library', label: 'Lưu & trả kết quả', group: null, state: 'done' },
];

export const DEMO_SCREENSHOTS: Readonly<Record<string, string>> = { shot1: CHAT_PAGE_SHOT, n5: SAVED_IMAGES_SHOT };

// The demo flow: the nodes in table order, each leading to the next.
export const DEMO_FLOW = {
  id: 'runner-demo',
  groups: [DEMO_GROUP],
  nodes: DEMO_NODES.map((node, index) => ({
    id: node.id,
    type: node.type,
    label: node.label,
    ...(node.group ? { group: node.group } : {}),
    ...(index + 1 < DEMO_NODES.length ? { next: DEMO_NODES[index + 1].id } : {}),
  })),
};

export const DEMO_STATES: Readonly<Record<string, NodeState>> = Object.fromEntries(
  DEMO_NODES.filter((node) => node.state !== null).map((node) => [node.id, node.state as NodeState]),
);

const RUN_TO_TEXT = 'Run to here';
const runToNowhere = () => undefined;
const runToText = () => RUN_TO_TEXT;

export default function RunnerDemo() {
  useEffect(() => {
    useRunStore.setState({ ...emptyRunState(DEMO_FLOW), nstate: { ...DEMO_STATES }, screenshots: { ...DEMO_SCREENSHOTS } });
  }, []);
  const run = useRunStore();

  const screenshotIds = useMemo(() => new Set(Object.keys(run.screenshots)), [run.screenshots]);
  const diagram = useMemo(
    () => buildDiagramLayout(DEMO_FLOW, run.collapsedGroups, true, screenshotIds),
    [run.collapsedGroups, screenshotIds],
  );
  const { items, edges } = useMemo(
    () =>
      buildDiagramItems({
        diagram,
        runTo: runToNowhere,
        runToText,
        runTargetId: null,
        runTargetIter: null,
        states: run.nstate,
        onToggleGroup: toggleCollapsedGroup,
      }),
    [diagram, run.nstate],
  );
  const thumbnails = useMemo(
    () => Object.fromEntries(Object.entries(run.screenshots).map(([key, data]) => [key, `data:image/jpeg;base64,${data}`])),
    [run.screenshots],
  );
  const select = useCallback((nodeId: string, iter: number | null) => useRunStore.getState().patch({ selectedNodeId: nodeId, selectedIter: iter }), []);
  const openImage = useCallback((src: string) => useRunStore.getState().patch({ lightboxSrc: src }), []);

  return (
    <main className="runner-demo" data-testid="runner-demo">
      <header className="runner-demo-head">
        <h1>Workflow Runner · preview</h1>
        <p>Click node nhóm “Upload ảnh” để mở rộng / thu gọn</p>
      </header>
      <div className="runner-demo-diagram">
        <DiagramCanvas
          items={items}
          edges={edges}
          preview={false}
          replay={false}
          draggable={false}
          selectedKey={run.selectedNodeId}
          onSelect={select}
          thumbnails={thumbnails}
          onOpenImage={openImage}
          testId="demo-canvas"
        />
      </div>
      <Lightbox />
    </main>
  );
}
