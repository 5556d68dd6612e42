import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../../bridge';
import { createMemoryTransport, type MemoryCommand, type MemoryTransport } from '../../bridge/memory';
import { resetShellStore, useShellStore } from '../../shell/store';
import type { ProfileEntry, QueueTaskRecord, WorkflowDefinition, WorkflowStep } from '../../shell/types';
import { resetBuilderStore, useBuilderStore, editWorkflow } from '../builder/builderStore';
import { useQueueStore } from '../queue/queueStore';
import {
  buildServices,
  canRun,
  catalogGroups,
  engineText,
  finishedSessionItems,
  folderToOpen,
  headlessText,
  progressProfileText,
  promptEntries,
  promptRequired,
  promptsToQueue,
  runButtonText,
  runQueueRequest,
  selectionAfterDelete,
  selectionAfterLoad,
  typeLabel,
} from './runRules';
import {
  draftTaskForm,
  loadPromptFile,
  openFolder,
  resetRunStore,
  startRunFollowing,
  stopRun,
  submitRun,
  useRunStore,
} from './runStore';
import { askDeleteWorkflow, confirmDeleteWorkflow, importWorkflowFile } from './workflowActions';

const step = (stepType: string, value: string | null = null, enabled = true): WorkflowStep => ({ id: `s-${stepType}`, stepType, label: stepType, enabled, value });

const record = (id: string, extra: Partial<WorkflowDefinition> = {}): WorkflowDefinition => ({
  id,
  name: `Name ${id}`,
  workflowId: id,
  provider: 'Provider',
  mediaType: 'image',
  status: 'ready',
  enabled: true,
  editable: false,
  steps: [step('set_engine', id)],
  ...extra,
});

// The application's five built-in records followed by custom browser automations.
const BUILT_INS = [
  record('whisk_generate_image', { provider: 'Google Labs' }),
  record('gemini_generate_image'),
  record('grok_generate_image'),
  record('flow_generate_image'),
  record('browser_automation', { mediaType: 'browser', steps: [step('set_engine', 'browser_automation'), step('goto', 'https://x.test')] }),
];
const custom = (id: string, steps: WorkflowStep[] = [step('goto', 'https://a.test')], extra: Partial<WorkflowDefinition> = {}) =>
  record(id, { workflowId: 'browser_automation', mediaType: 'browser', editable: true, steps: [step('set_engine', 'browser_automation'), ...steps], ...extra });

describe('run catalog', () => {
  const services = buildServices([...BUILT_INS, custom('custom-a'), custom('custom-off', undefined, { enabled: false }), record('custom-image', { editable: true })]);

  it('offers browser records and built-in image records, without Grok, then the three videos', () => {
    expect(services.map((service) => service.id)).toEqual([
      'whisk_generate_image',
      'gemini_generate_image',
      'flow_generate_image',
      'browser_automation',
      'custom-a',
      'custom-off',
      'whisk_generate_video',
      'studio_generate_video',
      'grok_generate_video',
    ]);
    expect(services.find((service) => service.id === 'custom-off')?.status).toBe('coming_soon');
    expect(services.filter((service) => service.type === 'video').every((service) => service.status === 'coming_soon' && service.workflowId === null)).toBe(true);
  });

  it('groups the services and labels their types', () => {
    const groups = catalogGroups(services).map((group) => [group.title, group.services.map((service) => service.id)]);
    expect(groups).toEqual([
      ['Built-in Image Workflows', ['whisk_generate_image', 'gemini_generate_image', 'flow_generate_image']],
      ['Video Workflows', ['whisk_generate_video', 'studio_generate_video', 'grok_generate_video']],
      ['Built-in Browser Workflows', ['browser_automation']],
      ['Custom Browser Automations', ['custom-a', 'custom-off']],
    ]);
    const label = (id: string) => typeLabel(services.find((service) => service.id === id)!);
    expect(['whisk_generate_image', 'grok_generate_video', 'browser_automation', 'custom-a'].map(label)).toEqual([
      'Image workflow',
      'Video workflow',
      'Browser workflow',
      'Custom browser automation',
    ]);
    expect([engineText('whisk_generate_image'), engineText('browser_automation'), engineText(null)]).toEqual(['whisk', 'browser automation', '-']);
  });

  it('keeps a selection the catalog holds and otherwise takes the first enabled ready service', () => {
    expect(selectionAfterLoad(services, 'custom-a')).toBe('custom-a');
    expect(selectionAfterLoad(services, 'gone')).toBe('whisk_generate_image');
    const onlyDisabled = buildServices([custom('custom-off', undefined, { enabled: false })]);
    expect(selectionAfterLoad(onlyDisabled, 'gone')).toBe('custom-off');
    expect(selectionAfterDelete([custom('c'), ...BUILT_INS])).toBe('c');
    expect(selectionAfterDelete([record('grok_generate_image'), record('flow_generate_image')])).toBe('flow_generate_image');
    expect(selectionAfterDelete([])).toBe('whisk_generate_image');
  });
});

describe('prompt rules', () => {
  const serviceOf = (records: WorkflowDefinition[], id: string) => buildServices(records).find((service) => service.id === id)!;
  const required = (record: WorkflowDefinition) => promptRequired(serviceOf([record], record.id), [record]);

  it.each<[string, WorkflowDefinition, boolean]>([
    ['a browser automation whose step uses {PROMPT}', custom('c', [step('type', 'label=Ask::{PROMPT}')]), true],
    ['a browser automation without {prompt}', custom('c'), false],
    ['a browser automation whose {prompt} step is disabled', custom('c', [step('type', 'x::{prompt}', false)]), false],
    ['an image workflow', record('whisk_generate_image'), true],
    ['an image workflow whose prompt is replaced', record('whisk_generate_image', { steps: [step('replace_prompt', ' cat ')] }), false],
    ['an image workflow whose replacement is empty', record('whisk_generate_image', { steps: [step('replace_prompt', '  ')] }), true],
    ['an image record whose engine step selects the browser engine', record('gemini_generate_image', { steps: [step('set_engine', 'browser_automation')] }), false],
    ['an engine step naming no known engine', record('whisk_generate_image', { steps: [step('set_engine', 'grok_generate_image')] }), true],
  ])('%s needs a prompt: %s', (_, workflow, expected) => expect(required(workflow)).toBe(expected));

  it('needs a prompt for a service that is no record unless it is a browser service', () => {
    expect(promptRequired(serviceOf([], 'whisk_generate_video'), [])).toBe(true);
  });

  it('splits prompts at line ends, trims them and drops empty lines', () => {
    expect(promptEntries(' one \r\n\n two\rthree\n   \n')).toEqual(['one', 'two', 'three']);
  });

  it('runs only a ready service with a prompt where one is needed', () => {
    const [ready] = buildServices([record('whisk_generate_image')]);
    const video = buildServices([]).at(0)!;
    expect(canRun({ running: false, service: ready, required: true, entries: 0 })).toBe(false);
    expect(canRun({ running: false, service: ready, required: true, entries: 1 })).toBe(true);
    expect(canRun({ running: true, service: ready, required: false, entries: 1 })).toBe(false);
    expect(canRun({ running: false, service: video, required: false, entries: 1 })).toBe(false);
    expect(promptsToQueue([], false)).toEqual(['']);
    expect(promptsToQueue([], true)).toBeNull();
    expect([runButtonText(false, 0), runButtonText(false, 1), runButtonText(false, 5), runButtonText(true, 5)]).toEqual(['Run', 'Run', 'Run 5 Prompts', 'Queueing...']);
  });

  it('builds one task request holding every prompt, with the chosen profiles or the single one', () => {
    const base = {
      workflowId: 'whisk_generate_image',
      serviceId: 'whisk_generate_image',
      prompts: ['a', 'b', 'c', 'd', 'e'],
      chosenProfileIds: [] as string[],
      singleProfileId: 'p-active',
      styleHint: '  ',
      loginWaitSec: 30,
      outputDir: '/out',
      references: { title: ' /t.png ', scene: '', style: '/s.png' },
    };
    expect(runQueueRequest(base)).toEqual({
      workflowId: 'whisk_generate_image',
      inputText: 'a\nb\nc\nd\ne',
      profileId: 'p-active',
      profileIds: ['p-active'],
      styleHint: null,
      manualLoginTimeoutSec: 30,
      saveDir: '/out',
      referenceImagePath: '/t.png',
      referenceTitleImagePath: '/t.png',
      referenceSceneImagePath: null,
      referenceStyleImagePath: '/s.png',
    });
    expect(runQueueRequest({ ...base, chosenProfileIds: ['p2', 'p1'] })).toMatchObject({ profileId: 'p2', profileIds: ['p2', 'p1'] });
    expect(runQueueRequest({ ...base, singleProfileId: null, references: null, outputDir: null })).toMatchObject({
      profileId: null,
      profileIds: [],
      saveDir: null,
      referenceImagePath: null,
      referenceStyleImagePath: null,
    });
    expect(runQueueRequest({ ...base, workflowId: null, serviceId: null }).workflowId).toBe('browser_automation');
  });
});

describe('run page texts', () => {
  const profile = (extra: Partial<ProfileEntry>): ProfileEntry => ({ id: 'p', name: 'Shop', profileDir: '/profiles/shop', ...extra });

  it('opens the folder of an image with its own separator, else the output folder', () => {
    expect(folderToOpen('/out/wf/a.png', '/out')).toBe('/out/wf');
    expect(folderToOpen('C:\\out\\wf\\a.png', null)).toBe('C:\\out\\wf');
    expect(folderToOpen('a.png', '/out')).toBe('/out');
    expect(folderToOpen(null, '')).toBeNull();
  });

  it('tells the headless mode from the profile, else from the global switch', () => {
    expect(headlessText(profile({ headlessOverride: true }), false)).toBe('Hidden');
    expect(headlessText(profile({ headlessOverride: false }), true)).toBe('Visible');
    expect(headlessText(profile({ headlessOverride: null }), true)).toBe('Hidden (global)');
    expect(headlessText(null, false)).toBe('Visible (global)');
  });

  it('names the profile of a runtime entry by its folder', () => {
    const profiles = [profile({})];
    expect(progressProfileText('/profiles/shop', profiles)).toBe('Shop');
    expect(progressProfileText('/profiles/other/', profiles)).toBe('other');
    expect(progressProfileText(null, profiles)).toBe('Default profile');
  });
});

describe('run page actions', () => {
  let transport: MemoryTransport;
  let end: () => void = () => undefined;
  const settle = async () => {
    for (let round = 0; round < 5; round++) await new Promise((resolve) => setTimeout(resolve, 0));
  };
  const sent = (cmd: string) => transport.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  const task = (id: string): QueueTaskRecord => ({ id, workflowId: 'w', workflowName: 'W', inputText: '', status: 'queued' });

  function install(commands: Record<string, MemoryCommand>) {
    transport = createMemoryTransport({ commands });
    setTransport(transport);
  }

  beforeEach(() => {
    resetShellStore();
    resetRunStore();
    resetBuilderStore();
    useQueueStore.setState({ draftFromRunPage: null });
  });
  afterEach(() => {
    end();
    end = () => undefined;
    setTransport(null);
  });

  function showRecords(records: WorkflowDefinition[]) {
    useShellStore.setState({ workflows: records });
  }

  it('queues five prompt lines as one task and clears the form for the next input', async () => {
    install({ add_queue_task: () => task('qt-1'), get_queue_snapshot: () => ({ items: [task('qt-1')], openBrowserProfileIds: [] }) });
    showRecords(BUILT_INS);
    useShellStore.setState({ activeProfileId: 'p-active', profileSettings: { effectiveOutputDir: '/out' } as never });
    useRunStore.getState().set({ prompt: 'one\ntwo\n\nthree\nfour\nfive', promptFilePath: '/p.txt', loginWait: 12 });
    await submitRun();
    expect(sent('add_queue_task')).toHaveLength(1);
    expect(sent('add_queue_task')[0].request).toMatchObject({
      workflowId: 'whisk_generate_image',
      inputText: 'one\ntwo\nthree\nfour\nfive',
      profileIds: ['p-active'],
      manualLoginTimeoutSec: 12,
      saveDir: '/out',
    });
    expect(useShellStore.getState()).toMatchObject({ selectedQueueTaskId: 'qt-1', runPageRunning: false });
    expect(useShellStore.getState().queueSnapshot.items.map((item) => item.id)).toEqual(['qt-1']);
    expect(useShellStore.getState().workerStatus?.message).toBe('Queued 5 prompts. Continue adding the next task.');
    expect(useRunStore.getState()).toMatchObject({ prompt: '', promptFilePath: null });
    expect(useRunStore.getState().runtimeLog.map((entry) => entry.stage)).toEqual(['init', 'queued']);
    expect(useRunStore.getState().progress?.detail).toBe('Queue task qt-1 created. Ready for the next input.');
  });

  it('fills the session with the pictures of the task it queued once that task has ended', async () => {
    install({ add_queue_task: () => ({ ...task('qt-7'), inputText: 'a fox\na bird' }), get_queue_snapshot: () => ({ items: [task('qt-7')], openBrowserProfileIds: [] }) });
    showRecords(BUILT_INS);
    end = startRunFollowing();
    useRunStore.getState().set({ prompt: 'a fox\na bird' });
    await submitRun();
    expect(useRunStore.getState()).toMatchObject({ sessionItems: [], sessionTaskId: 'qt-7' });

    const snapshot = (extra: Partial<QueueTaskRecord>) => ({ items: [{ ...task('qt-7'), inputText: 'a fox\na bird', ...extra }], openBrowserProfileIds: [] });
    useShellStore.getState().setQueueSnapshot(snapshot({ status: 'running' }));
    expect(useRunStore.getState().sessionItems).toEqual([]);
    const result = { prompt: 'a fox\na bird', images: ['/media/fox.png', '/media/bird.JPG'], meta: { cover: '/media/fox.png', note: 'not an image' } };
    useShellStore.getState().setQueueSnapshot(snapshot({ status: 'completed', result }));
    expect(useRunStore.getState()).toMatchObject({
      sessionTaskId: null,
      sessionItems: [
        { id: 'qt-7-1', prompt: 'a fox\na bird', status: 'done', imagePath: '/media/fox.png' },
        { id: 'qt-7-2', prompt: 'a fox\na bird', status: 'done', imagePath: '/media/bird.JPG' },
      ],
    });
    // Later changes of the queue leave the session as it is.
    useShellStore.getState().setQueueSnapshot(snapshot({ status: 'completed', result: { images: [] } }));
    expect(useRunStore.getState().sessionItems).toHaveLength(2);

    // A task that fails leaves one failed item.
    expect(finishedSessionItems({ ...task('qt-8'), status: 'error', inputText: 'x' })).toEqual([{ id: 'qt-8', prompt: 'x', status: 'error', imagePath: null }]);
    expect(finishedSessionItems({ ...task('qt-8'), status: 'stopping' })).toBeNull();
  });

  it('reads the result of the task it queued with the task\'s detail when the snapshot left it out', async () => {
    const result = { images: ['/media/fox.png'] };
    install({
      add_queue_task: () => ({ ...task('qt-9'), inputText: 'a fox' }),
      get_queue_snapshot: () => ({ items: [task('qt-9')], openBrowserProfileIds: [] }),
      get_queue_task_detail: () => ({ ...task('qt-9'), status: 'completed', inputText: 'a fox', result }),
    });
    showRecords(BUILT_INS);
    end = startRunFollowing();
    useRunStore.getState().set({ prompt: 'a fox' });
    await submitRun();
    useShellStore.getState().setQueueSnapshot({
      items: [{ ...task('qt-9'), status: 'completed', inputText: 'a fox', result: null, resultByReference: true }],
      openBrowserProfileIds: [],
    });
    await settle();
    expect(sent('get_queue_task_detail')).toEqual([{ id: 'qt-9' }]);
    expect(useRunStore.getState()).toMatchObject({
      sessionTaskId: null,
      sessionItems: [{ id: 'qt-9-1', prompt: 'a fox', status: 'done', imagePath: '/media/fox.png' }],
    });
  });

  it('runs a browser workflow without {prompt} with one empty input, and refuses an empty required prompt', async () => {
    install({ add_queue_task: () => task('qt-2') });
    showRecords([...BUILT_INS, custom('custom-a')]);
    useRunStore.getState().set({ selectedServiceId: 'whisk_generate_image' });
    await submitRun();
    expect(sent('add_queue_task')).toHaveLength(0);
    useRunStore.getState().set({ selectedServiceId: 'custom-a' });
    await submitRun();
    expect(sent('add_queue_task')[0].request).toMatchObject({ workflowId: 'custom-a', inputText: '' });
    expect(useShellStore.getState().workerStatus?.message).toBe('Task added to queue. Continue adding the next prompt.');
  });

  it('reports a refused task and always clears the running flag', async () => {
    install({ add_queue_task: () => Promise.reject('Input cannot be empty for this workflow.') });
    showRecords(BUILT_INS);
    useRunStore.getState().set({ prompt: 'cat' });
    await submitRun();
    expect(useShellStore.getState()).toMatchObject({ runPageRunning: false, errorText: 'Input cannot be empty for this workflow.' });
    expect(useShellStore.getState().workerStatus).toEqual({ ok: false, message: 'Failed to add workflow to queue.' });
    expect(useRunStore.getState().prompt).toBe('cat');
  });

  it('shows the refusal of the stop request and clears stopping', async () => {
    let answer: (value: QueueTaskRecord) => void = () => undefined;
    install({ add_queue_task: () => new Promise((resolve) => (answer = resolve)) });
    showRecords(BUILT_INS);
    useRunStore.getState().set({ prompt: 'cat' });
    const adding = submitRun();
    await settle();
    expect(useShellStore.getState().runPageRunning).toBe(true);
    await stopRun();
    expect(sent('stop_active_workflow')).toHaveLength(1);
    expect(useShellStore.getState().errorText).toBe('Command stop_active_workflow not found');
    expect(useRunStore.getState()).toMatchObject({ stopping: false, stopRequested: false });
    expect(useRunStore.getState().runtimeLog.map((entry) => entry.stage)).toEqual(['init', 'stopping']);
    answer(task('qt-3'));
    await adding;
    expect(useShellStore.getState().runPageRunning).toBe(false);
    await stopRun();
    expect(sent('stop_active_workflow')).toHaveLength(1);
  });

  it('loads prompts from a text file into the prompt area', async () => {
    install({
      'plugin:dialog|open': () => '/home/u/prompts.txt',
      load_prompts_from_txt: ({ filePath }) => (filePath === '/home/u/prompts.txt' ? ['a cat', 'a dog', 'a bird'] : []),
    });
    await loadPromptFile();
    expect(sent('plugin:dialog|open')[0]).toMatchObject({ title: 'Select prompt txt file', filters: [{ name: 'Text', extensions: ['txt'] }] });
    expect(useRunStore.getState()).toMatchObject({ prompt: 'a cat\na dog\na bird', promptFilePath: '/home/u/prompts.txt' });
    expect(useRunStore.getState().sessionItems).toHaveLength(3);
    expect(useShellStore.getState().workerStatus?.message).toBe('Loaded 3 prompts from txt.');
  });

  it('opens the output folder, and says so when there is none or the opener fails', async () => {
    install({ open_folder_path: ({ path }) => (path === '/out' ? true : Promise.reject('Folder does not exist: "/gone"')) });
    await openFolder(null);
    expect(useShellStore.getState().errorText).toBe('No image folder available to open yet.');
    useShellStore.setState({ profileSettings: { effectiveOutputDir: '/out' } as never });
    await openFolder(null);
    await openFolder('/gone/a.png');
    expect(sent('open_folder_path')).toEqual([{ path: '/out' }, { path: '/gone' }]);
    expect(useShellStore.getState().errorText).toBe('Cannot open folder: Folder does not exist: "/gone"');
  });

  it('keeps the default selection until records arrive, then follows them and offers the queue draft', () => {
    install({});
    end = startRunFollowing();
    expect(useRunStore.getState().selectedServiceId).toBe('whisk_generate_image');
    expect(useQueueStore.getState().draftFromRunPage).toBeNull();
    showRecords([custom('custom-a', [step('type', '::{prompt}')])]);
    expect(useRunStore.getState().selectedServiceId).toBe('custom-a');
    useRunStore.getState().set({ prompt: 'hello', styleHint: 'ink' });
    useShellStore.setState({ runSelectedProfileIds: ['p1'] });
    expect(useQueueStore.getState().draftFromRunPage?.()).toMatchObject({ workflowId: 'custom-a', inputText: 'hello', profileIds: ['p1'], styleHint: 'ink' });
    useRunStore.getState().set({ selectedServiceId: 'whisk_generate_video' });
    expect(useQueueStore.getState().draftFromRunPage).toBeNull();
    expect(draftTaskForm().workflowId).toBe('browser_automation');
  });

  it('refuses to delete a built-in record and moves the selection after deleting the selected one', async () => {
    let records = [...BUILT_INS, custom('custom-a')];
    install({
      delete_workflow: ({ id }) => {
        const before = records.length;
        records = records.filter((item) => !(item.id === id && item.editable));
        return records.length < before;
      },
      list_workflows: () => records,
    });
    showRecords(records);
    end = startRunFollowing();
    askDeleteWorkflow(BUILT_INS[0]);
    await confirmDeleteWorkflow();
    expect(useShellStore.getState().errorText).toBe('Workflow đi kèm app, không xoá được.');

    useRunStore.getState().set({ selectedServiceId: 'custom-a' });
    editWorkflow(records[5]);
    askDeleteWorkflow(records[5]);
    await confirmDeleteWorkflow();
    expect(useRunStore.getState()).toMatchObject({ deleting: null, selectedServiceId: 'whisk_generate_image' });
    expect(useBuilderStore.getState().editingId).toBeNull();
    expect(useShellStore.getState().workerStatus?.message).toBe('Workflow deleted.');
  });

  it('imports a workflow, selects it and opens it in the editor when imported there', async () => {
    const imported = custom('custom-imported');
    install({ 'plugin:dialog|open': () => '/tmp/w.json', import_workflow: () => imported, list_workflows: () => [...BUILT_INS, imported] });
    await importWorkflowFile('builder');
    expect(sent('import_workflow')).toEqual([{ path: '/tmp/w.json' }]);
    expect(useRunStore.getState()).toMatchObject({ selectedServiceId: 'custom-imported', view: 'detail', importing: false });
    expect(useBuilderStore.getState()).toMatchObject({ editingId: 'custom-imported', importing: false });
    expect(useShellStore.getState().workerStatus?.message).toBe('Workflow imported: Name custom-imported');
  });
});
