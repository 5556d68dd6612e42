import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../../bridge';
import { createMemoryTransport, type MemoryCommand, type MemoryTransport } from '../../bridge/memory';
import { resetShellStore, useShellStore } from '../../shell/store';
import type { QueueTaskRecord, WorkflowDefinition, WorkflowStep } from '../../shell/types';
import { resetRunStore, useRunStore } from '../run/runStore';
import {
  CYCLE_MESSAGE,
  EMPTY_GRAPH_MESSAGE,
  canConnect,
  formatTarget,
  formatTypeValue,
  graphOfSteps,
  newStep,
  nextStepOf,
  newStepId,
  parseTarget,
  parseTypeValue,
  positionForNewNode,
  stepNames,
  stepNode,
  stepPreview,
  stepsOfGraph,
  withNextStep,
  type BuilderEdge,
  type BuilderNode,
  type Target,
} from './builderGraph';
import {
  addStepNode,
  backToRun,
  builderLogEntries,
  builderTaskLive,
  changeStepType,
  connectNodes,
  editWorkflow,
  onBuilderTaskDetail,
  removeLink,
  removeSelectedNode,
  resetBuilderStore,
  saveAndRunBuilderWorkflow,
  saveBuilderWorkflow,
  setNextStep,
  useBuilderStore,
} from './builderStore';

const saved = (id: string, steps: WorkflowStep[] = []): WorkflowStep[] => steps.map((step) => ({ ...step, id: `${id}-${step.id}` }));
const wfStep = (id: string, stepType: string, value: string | null = null): WorkflowStep => ({ id, stepType, label: '', enabled: true, value });
const node = (id: string, x: number, y: number, stepType = 'goto'): BuilderNode => stepNode({ ...newStep(stepType, id), value: '' }, { x, y });
const edge = (source: string, target: string): BuilderEdge => ({ id: `${source}>${target}`, source, target });

describe('graph of a step list', () => {
  it('keeps the builder types, lays steps out in rows of four and chains them', () => {
    const steps = ['a', 'b', 'c', 'd', 'e'].map((id) => wfStep(id, 'goto'));
    const { nodes, edges } = graphOfSteps([wfStep('engine', 'set_engine', 'browser_automation'), ...steps]);
    expect(nodes.map((item) => item.id)).toEqual(['a', 'b', 'c', 'd', 'e']);
    expect(nodes.map((item) => item.position)).toEqual([
      { x: 80, y: 80 },
      { x: 340, y: 80 },
      { x: 600, y: 80 },
      { x: 860, y: 80 },
      { x: 80, y: 260 },
    ]);
    expect(edges.map((item) => item.id)).toEqual(['edge-a-b', 'edge-b-c', 'edge-c-d', 'edge-d-e']);
  });

  it('gives a list without builder steps one "open browser" step, and repeated ids fresh ones', () => {
    const lone = graphOfSteps([wfStep('engine', 'set_engine', 'x')], () => 'fresh');
    expect(lone.nodes.map((item) => [item.id, item.data.step.stepType, item.data.step.label])).toEqual([['fresh', 'open_browser', 'Open browser']]);
    let made = 0;
    const repeated = graphOfSteps([wfStep('a', 'goto'), wfStep('a', 'wait'), wfStep('', 'scroll')], () => `n${++made}`);
    expect(repeated.nodes.map((item) => item.id)).toEqual(['a', 'n1', 'n2']);
    expect(repeated.edges.map((item) => item.id)).toEqual(['edge-a-n1', 'edge-n1-n2']);
  });

  it('makes step ids from the time and six hexadecimal digits', () => {
    expect(newStepId(1700000000000, () => 0.999)).toBe('step-1700000000000-ffffff');
    expect(newStep('wait', 'x')).toEqual({ id: 'x', stepType: 'wait', label: 'Wait', enabled: true, value: '2', outputVar: '' });
    expect(newStep('click', 'y').value).toBe('');
  });
});

describe('step list of a graph', () => {
  it('refuses a graph whose two nodes are joined both ways, and an empty graph', () => {
    expect(() => stepsOfGraph([node('a', 0, 0), node('b', 100, 0)], [edge('a', 'b'), edge('b', 'a')])).toThrow(CYCLE_MESSAGE);
    expect(() => stepsOfGraph([], [])).toThrow(EMPTY_GRAPH_MESSAGE);
  });

  it('orders unconnected nodes left to right, then top to bottom', () => {
    const nodes = [node('low', 100, 300), node('right', 400, 0), node('high', 100, 0)];
    expect(stepsOfGraph(nodes, []).map((step) => step.id)).toEqual(['high', 'low', 'right']);
  });

  it('places a node after all of its predecessors, ignoring broken, looping and repeated edges', () => {
    const nodes = [node('a', 0, 0), node('b', 100, 0), node('c', 200, 0)];
    const edges = [edge('c', 'a'), edge('c', 'a'), edge('b', 'b'), edge('b', 'ghost'), { id: 'x', source: '', target: 'b' }];
    expect(stepsOfGraph(nodes, edges).map((step) => step.id)).toEqual(['b', 'c', 'a']);
  });

  it('trims texts, gives empty labels their default and keeps only builder types', () => {
    const named = node('a', 0, 0, 'click');
    named.data.step = { ...named.data.step, label: '  ', value: '  text=Sign in ', outputVar: ' ' };
    const old = node('b', 100, 0, 'set_engine');
    expect(stepsOfGraph([named, old], [])).toEqual([{ id: 'a', stepType: 'click', label: 'Click element', enabled: true, value: 'text=Sign in', outputVar: null }]);
    const fallback = stepsOfGraph([old], [], () => 'made');
    expect(fallback).toEqual([{ id: 'made', stepType: 'open_browser', label: 'Open browser', enabled: true, value: null, outputVar: null }]);
  });
});

describe('targets and previews', () => {
  it.each<[string, Target, string]>([
    ['random', { mode: 'random', target: '' }, 'random'],
    [' random= main .list ', { mode: 'random', target: 'main .list' }, 'random=main .list'],
    ['text= Sign in', { mode: 'text', target: 'Sign in' }, 'text=Sign in'],
    ['label=Email', { mode: 'label', target: 'Email' }, 'label=Email'],
    ['placeholder=Search', { mode: 'placeholder', target: 'Search' }, 'placeholder=Search'],
    ['role=button:Send', { mode: 'roleButton', target: 'Send' }, 'role=button:Send'],
    ['role=link:Home', { mode: 'roleLink', target: 'Home' }, 'role=link:Home'],
    ['xpath=//a[1]', { mode: 'xpath', target: '//a[1]' }, 'xpath=//a[1]'],
    [' #submit ', { mode: 'css', target: '#submit' }, '#submit'],
  ])('reads %j and writes it back trimmed', (value, target, written) => {
    expect(parseTarget(value)).toEqual(target);
    expect(formatTarget({ ...target, target: ` ${target.target} ` })).toBe(written);
  });

  it('splits a type value at its first "::"', () => {
    expect(parseTypeValue('label=Email::me::you')).toEqual({ mode: 'label', target: 'Email', text: 'me::you' });
    expect(parseTypeValue('#q')).toEqual({ mode: 'css', target: '#q', text: '' });
    expect(formatTypeValue({ mode: 'placeholder', target: ' Search ' }, 'cats')).toBe('placeholder=Search::cats');
    expect(formatTypeValue({ mode: 'css', target: '#q' }, '')).toBe('#q');
  });

  it.each<[string, string, string, string]>([
    ['click', 'random', '', 'Random clickable'],
    ['click', 'random=.feed', '', 'Random in .feed'],
    ['click', 'text=Sign in', '', 'Sign in'],
    ['click', 'text=', '', 'Configured target'],
    ['goto', 'https://www.youtube.com/', '', 'www.youtube.com/'],
    ['wait', '3', '', '3s delay'],
    ['scroll', '2', '', '2 viewport steps'],
    ['type', 'label=Email::me@x.test', '', 'Email -> me@x.test'],
    ['type', '::hello', '', 'field -> hello'],
    ['type', 'placeholder=Search', '', 'Search'],
    ['press_key', 'Enter', '', 'Key: Enter'],
    ['evaluate_js', 'return   document.title\n  + " and more text that is long";', 'title', 'return document.title + " and more text … → title'],
    ['extract_text', 'h1', 'heading', 'h1 → heading'],
    ['capture_screenshot', '  ', '', 'No parameter'],
  ])('previews %s %j', (stepType, value, outputVar, preview) => expect(stepPreview({ stepType, value, outputVar })).toBe(preview));
});

describe('graph editing', () => {
  it('places a new node right of the selected one, else along the diagonal', () => {
    const nodes = [node('a', 80, 80), node('b', 340, 80)];
    expect(positionForNewNode(nodes, 'a')).toEqual({ x: 340, y: 80 });
    expect(positionForNewNode(nodes, null)).toEqual({ x: 192, y: 160 });
  });

  it('never joins a node to itself or twice the same way', () => {
    expect(canConnect([edge('a', 'b')], 'a', 'b')).toBe(false);
    expect(canConnect([edge('a', 'b')], 'b', 'a')).toBe(true);
    expect(canConnect([], 'a', 'a')).toBe(false);
    expect(canConnect([], null, 'a')).toBe(false);
  });
});

describe('wiring by the next step', () => {
  const ends = (edges: BuilderEdge[]) => edges.map((item) => `${item.source}>${item.target}`);
  it.each([
    ['replaces every link leaving the node', [edge('a', 'b'), edge('a', 'c'), edge('c', 'a')], 'a', 'd', ['c>a', 'a>d']],
    ['takes them all away for none', [edge('a', 'b'), edge('b', 'c')], 'a', null, ['b>c']],
    ['never joins the node to itself', [edge('a', 'b')], 'a', 'a', []],
    ['keeps the links that come into the node', [edge('b', 'a')], 'a', 'b', ['b>a', 'a>b']],
  ])('%s', (_name, edges, source, target, expected) => {
    expect(ends(withNextStep(edges, source, target, 5))).toEqual(expected);
  });

  it('tells none, one or several next steps, leaving out links to unknown nodes and to the node itself', () => {
    const nodes = [node('a', 0, 0), node('b', 1, 0), node('c', 2, 0)];
    expect(nextStepOf([edge('b', 'a')], nodes, 'a')).toEqual({ kind: 'none' });
    expect(nextStepOf([edge('a', 'b'), edge('a', 'gone'), edge('a', 'a'), edge('a', 'b')], nodes, 'a')).toEqual({ kind: 'one', target: 'b' });
    expect(nextStepOf([edge('a', 'b'), edge('a', 'c')], nodes, 'a')).toEqual({ kind: 'several' });
  });

  it('names nodes by their labels, their type default when empty, numbered when shared', () => {
    const labelled = (id: string, stepType: string, label: string) => ({ ...node(id, 0, 0, stepType), data: { step: { ...newStep(stepType, id), label } } });
    const names = stepNames([labelled('a', 'click', 'Log in'), labelled('b', 'click', ''), labelled('c', 'click', '  '), labelled('d', 'goto', 'Log in')]);
    expect([...names.values()]).toEqual(['Log in (1)', 'Click element (1)', 'Click element (2)', 'Log in (2)']);
  });
});

describe('step editor', () => {
  let transport: MemoryTransport;
  const sent = (cmd: string) => transport.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  const task = (id: string, extra: Partial<QueueTaskRecord> = {}): QueueTaskRecord => ({ id, workflowId: 'w', workflowName: 'W', inputText: '', status: 'queued', ...extra });
  const stored = (id: string, steps: WorkflowStep[]): WorkflowDefinition => ({
    id,
    name: 'Shop check',
    workflowId: 'browser_automation',
    provider: 'Mine',
    mediaType: 'browser',
    status: 'ready',
    enabled: true,
    editable: true,
    steps,
  });

  function install(commands: Record<string, MemoryCommand>) {
    transport = createMemoryTransport({ commands });
    setTransport(transport);
  }

  beforeEach(() => {
    resetShellStore();
    resetRunStore();
    resetBuilderStore();
  });
  afterEach(() => setTransport(null));

  it('adds palette nodes joined to the selected one and removes a node with its edges', () => {
    const first = useBuilderStore.getState().nodes[0].id;
    addStepNode('goto');
    addStepNode('click');
    const state = useBuilderStore.getState();
    const [, goto, click] = state.nodes;
    expect(state.selectedNodeId).toBe(click.id);
    expect(goto.position).toEqual({ x: 340, y: 80 });
    expect(state.edges.map((item) => [item.source, item.target])).toEqual([
      [first, goto.id],
      [goto.id, click.id],
    ]);
    connectNodes(click.id, click.id);
    connectNodes(first, goto.id);
    expect(useBuilderStore.getState().edges).toHaveLength(2);
    useBuilderStore.getState().set({ selectedNodeId: goto.id });
    removeSelectedNode();
    expect(useBuilderStore.getState().nodes.map((item) => item.id)).toEqual([first, click.id]);
    expect(useBuilderStore.getState().edges).toEqual([]);
  });

  it('moves a step elsewhere in the saved order through next steps and removed links alone', () => {
    const first = useBuilderStore.getState().nodes[0].id;
    addStepNode('goto');
    addStepNode('click');
    const [, goto, click] = useBuilderStore.getState().nodes;
    // Open browser, Go to URL, Click becomes Open browser, Click, Go to URL.
    setNextStep(first, click.id);
    setNextStep(click.id, goto.id);
    setNextStep(goto.id, null);
    expect(stepsOfGraph(useBuilderStore.getState().nodes, useBuilderStore.getState().edges).map((step) => step.id)).toEqual([first, click.id, goto.id]);
    // A next step that is no node of the graph changes nothing; a removed link goes alone.
    setNextStep(goto.id, 'gone');
    const [kept, removed] = useBuilderStore.getState().edges;
    removeLink(removed.id);
    expect(useBuilderStore.getState().edges).toEqual([kept]);
  });

  it('resets the label on a type change and gives waits a value of 2 when empty', () => {
    const id = useBuilderStore.getState().nodes[0].id;
    changeStepType(id, 'wait');
    expect(useBuilderStore.getState().nodes[0].data.step).toMatchObject({ stepType: 'wait', label: 'Wait', value: '2' });
    changeStepType(id, 'goto');
    expect(useBuilderStore.getState().nodes[0].data.step).toMatchObject({ stepType: 'goto', label: 'Go to URL', value: '2' });
  });

  it('saves a new workflow as its ordered steps and keeps editing the saved record', async () => {
    const record = stored('custom-shop-check', []);
    install({ save_workflow: () => record, list_workflows: () => [record] });
    addStepNode('goto');
    useBuilderStore.getState().set({ name: '  Shop check ', provider: '  ' });
    const saved = await saveBuilderWorkflow();
    expect(saved?.id).toBe('custom-shop-check');
    const request = sent('save_workflow')[0].request as Record<string, unknown>;
    expect(request).toMatchObject({ id: null, name: 'Shop check', workflowId: 'browser_automation', provider: null, mediaType: 'browser', enabled: true });
    expect((request.steps as { stepType: string }[]).map((step) => step.stepType)).toEqual(['open_browser', 'goto']);
    expect(useBuilderStore.getState()).toMatchObject({ editingId: 'custom-shop-check', saving: false });
    expect(useRunStore.getState().selectedServiceId).toBe('custom-shop-check');
    expect(useShellStore.getState().workflows).toEqual([record]);
    expect(useShellStore.getState().workerStatus?.message).toBe('Workflow created.');
    await saveBuilderWorkflow();
    expect(sent('save_workflow')[1].request).toMatchObject({ id: 'custom-shop-check' });
    expect(useShellStore.getState().workerStatus?.message).toBe('Workflow updated.');
  });

  it('shows the cycle message instead of saving, and does nothing without a name', async () => {
    install({ save_workflow: () => stored('x', []) });
    expect(await saveBuilderWorkflow()).toBeNull();
    const first = useBuilderStore.getState().nodes[0].id;
    addStepNode('goto');
    const second = useBuilderStore.getState().selectedNodeId!;
    connectNodes(second, first);
    useBuilderStore.getState().set({ name: 'Loop' });
    expect(await saveBuilderWorkflow()).toBeNull();
    expect(useShellStore.getState().errorText).toBe(CYCLE_MESSAGE);
    expect(sent('save_workflow')).toHaveLength(0);
  });

  it('opens an existing record with its builder steps and the first node selected', () => {
    editWorkflow(stored('custom-a', saved('a', [wfStep('e', 'set_engine', 'browser_automation'), wfStep('g', 'goto', 'https://a.test'), wfStep('w', 'wait', '5')])));
    expect(useBuilderStore.getState()).toMatchObject({ editingId: 'custom-a', name: 'Shop check', provider: 'Mine', selectedNodeId: 'a-g' });
    expect(useBuilderStore.getState().nodes.map((item) => item.id)).toEqual(['a-g', 'a-w']);
    editWorkflow({ ...stored('built-in', []), editable: false });
    expect(useBuilderStore.getState().editingId).toBe('custom-a');
  });

  it('adds a queue task after "Save + Run" and follows its log from the task events', async () => {
    const record = stored('custom-shop-check', []);
    install({ save_workflow: () => record, list_workflows: () => [record], add_queue_task: () => task('qt-9') });
    await saveAndRunBuilderWorkflow();
    expect(useShellStore.getState().errorText).toBe('Workflow name is required.');
    expect(sent('save_workflow')).toHaveLength(0);

    useShellStore.setState({ runSelectedProfileIds: ['p1', 'p2'] });
    useBuilderStore.getState().set({ name: 'Shop check' });
    await saveAndRunBuilderWorkflow();
    expect(sent('add_queue_task')[0].request).toMatchObject({ workflowId: 'custom-shop-check', inputText: '', manualLoginTimeoutSec: 0, profileIds: ['p1', 'p2'] });
    expect(useShellStore.getState().workerStatus?.message).toBe('Builder workflow "Shop check" added to queue.');
    expect(builderLogEntries(useBuilderStore.getState()).map((entry) => entry.detail)).toEqual(['Queue task qt-9 created from builder.']);
    expect(builderTaskLive(useBuilderStore.getState())).toBe(true);

    onBuilderTaskDetail({ event: 'queue-task-detail', id: 1, payload: task('other', { logs: [{ timestamp: 1, level: 'info', stage: 'x', detail: 'not ours' }] }) });
    onBuilderTaskDetail({
      event: 'queue-task-detail',
      id: 2,
      payload: task('qt-9', { status: 'completed', logs: [{ timestamp: 2, level: 'info', stage: 'completed', detail: 'done' }] }),
    });
    expect(builderLogEntries(useBuilderStore.getState()).map((entry) => entry.detail)).toEqual(['done']);
    expect(builderTaskLive(useBuilderStore.getState())).toBe(false);
    expect(useBuilderStore.getState().adding).toBe(false);
  });

  it('catches up with a task whose events all came before the reply, and drops an older record', async () => {
    const record = stored('custom-shop-check', []);
    const done = task('qt-5', { status: 'completed', updatedAt: 20, logs: [{ timestamp: 20, level: 'info', stage: 'completed', detail: 'Task completed successfully.' }] });
    install({ save_workflow: () => record, list_workflows: () => [record], add_queue_task: () => task('qt-5', { updatedAt: 10 }), get_queue_task_detail: () => done });
    useBuilderStore.getState().set({ name: 'Shop check' });
    await saveAndRunBuilderWorkflow();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(sent('get_queue_task_detail')).toEqual([{ id: 'qt-5' }]);
    expect(useBuilderStore.getState().task?.record.status).toBe('completed');
    onBuilderTaskDetail({ event: 'queue-task-detail', id: 3, payload: task('qt-5', { status: 'running', updatedAt: 15 }) });
    expect(useBuilderStore.getState().task?.record.status).toBe('completed');
  });

  it('reports a refused builder task', async () => {
    const record = stored('custom-shop-check', []);
    install({ save_workflow: () => record, list_workflows: () => [record], add_queue_task: () => Promise.reject('Workflow is disabled: Shop check') });
    useBuilderStore.getState().set({ name: 'Shop check' });
    await saveAndRunBuilderWorkflow();
    expect(useShellStore.getState().workerStatus).toEqual({ ok: false, message: 'Failed to add builder workflow to queue.' });
    expect(useShellStore.getState().errorText).toBe('Workflow is disabled: Shop check');
    expect(useBuilderStore.getState().task).toBeNull();
  });

  it('goes back to the run page in detail view unless saving', () => {
    useBuilderStore.getState().set({ saving: true });
    backToRun();
    expect(useShellStore.getState().activePage).toBe('runner');
    useBuilderStore.getState().set({ saving: false });
    backToRun();
    expect(useShellStore.getState().activePage).toBe('run');
    expect(useRunStore.getState().view).toBe('detail');
  });
});
