import { useState } from 'react';

// The runner demo page: a fixed flow with fixed run states, so the runner view can be looked at without a
// worker. It never calls the application.

type DemoState = 'done' | 'running' | null;

interface DemoNode {
  id: string;
  type: string;
  label: string;
  group: string | null;
  state: DemoState;
}

export const DEMO_GROUP = {
  id: 'upload',
  label: 'Upload ảnh',
  subtitle: 'Disclaimer + chọn file',
  icon: 'upload',
};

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

function NodeRow({ node }: { node: DemoNode }) {
  return (
    <li className="demo-node" data-node={node.id} data-state={node.state ?? 'idle'}>
      <span className="mono">{node.type}</span> {node.label}
      {node.state && <span className={`chip chip-${node.state}`}>{node.state}</span>}
      <button type="button" className="btn-ghost" onClick={() => {}}>
        Run to here
      </button>
    </li>
  );
}

export default function RunnerDemo() {
  const [collapsed, setCollapsed] = useState(false);
  const groupStart = DEMO_NODES.findIndex((node) => node.group === DEMO_GROUP.id);
  const outside = DEMO_NODES.filter((node) => node.group !== DEMO_GROUP.id);
  const inside = DEMO_NODES.filter((node) => node.group === DEMO_GROUP.id);

  return (
    <main className="runner-demo" data-testid="runner-demo">
      <header>
        <h1>Workflow Runner · preview</h1>
        <p>Click node nhóm “Upload ảnh” để mở rộng / thu gọn</p>
      </header>
      <ol className="demo-flow">
        {outside.slice(0, groupStart).map((node) => (
          <NodeRow key={node.id} node={node} />
        ))}
        <li className="demo-group" data-group={DEMO_GROUP.id} data-collapsed={collapsed}>
          <button type="button" onClick={() => setCollapsed((value) => !value)}>
            <span className="material-symbols-outlined">{DEMO_GROUP.icon}</span> {DEMO_GROUP.label}
            <small> {DEMO_GROUP.subtitle}</small>
          </button>
          {!collapsed && (
            <ol>
              {inside.map((node) => (
                <NodeRow key={node.id} node={node} />
              ))}
            </ol>
          )}
        </li>
        {outside.slice(groupStart).map((node) => (
          <NodeRow key={node.id} node={node} />
        ))}
      </ol>
    </main>
  );
}
