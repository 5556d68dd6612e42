// Importing, exporting and deleting workflow records, shared by the run page and the step editor.
import { dialog, invoke } from '../../bridge';
import { useShellStore } from '../../shell/store';
import type { WorkflowDefinition } from '../../shell/types';
import { editWorkflow, isEditableBrowserRecord, stopEditing, useBuilderStore } from '../builder/builderStore';
import { setStatusMessage, showError } from './pageStatus';
import { DELETE_BUILT_IN_REFUSAL, exportFileName, selectionAfterDelete } from './runRules';
import { useRunStore } from './runStore';

const WORKFLOW_FILTERS = [{ name: 'Workflow JSON', extensions: ['json'] }];

export type WorkflowPage = 'run' | 'builder';

export async function importWorkflowFile(from: WorkflowPage): Promise<void> {
  const setImporting = (importing: boolean) =>
    from === 'run' ? useRunStore.getState().set({ importing }) : useBuilderStore.getState().set({ importing });
  setImporting(true);
  try {
    const picked = await dialog.open({ title: 'Import workflow', filters: WORKFLOW_FILTERS });
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (!path) return;
    const imported = await invoke<WorkflowDefinition>('import_workflow', { path });
    await useShellStore.getState().loadWorkflows();
    useRunStore.getState().set({ selectedServiceId: imported.id, view: 'detail' });
    if (from === 'builder' && isEditableBrowserRecord(imported)) editWorkflow(imported);
    setStatusMessage(`Workflow imported: ${imported.name}`);
  } catch (error) {
    showError(error);
  } finally {
    setImporting(false);
  }
}

export async function exportWorkflowFile(id: string, from: WorkflowPage): Promise<void> {
  if (from === 'builder') useBuilderStore.getState().set({ exporting: true });
  try {
    const path = await dialog.save({ title: 'Export workflow', defaultPath: exportFileName(id), filters: WORKFLOW_FILTERS });
    if (!path) return;
    const written = await invoke<string>('export_workflow', { id, path });
    setStatusMessage(`Workflow exported: ${written}`);
  } catch (error) {
    showError(error);
  } finally {
    if (from === 'builder') useBuilderStore.getState().set({ exporting: false });
  }
}

export function askDeleteWorkflow(record: WorkflowDefinition): void {
  useRunStore.getState().set({ deleting: record });
}

export function cancelDeleteWorkflow(): void {
  useRunStore.getState().set({ deleting: null });
}

export function deleteQuestion(record: WorkflowDefinition): string {
  return `Xoá workflow “${record.name || record.id}”?`;
}

export async function confirmDeleteWorkflow(): Promise<void> {
  const record = useRunStore.getState().deleting;
  if (!record) return;
  useRunStore.getState().set({ deleting: null });
  const wasSelected = useRunStore.getState().selectedServiceId === record.id;
  try {
    const removed = await invoke<boolean>('delete_workflow', { id: record.id });
    if (removed !== true) {
      showError(DELETE_BUILT_IN_REFUSAL);
      return;
    }
    await useShellStore.getState().loadWorkflows();
    stopEditing(record.id);
    if (wasSelected)
      useRunStore.getState().set({ selectedServiceId: selectionAfterDelete(useShellStore.getState().workflows) });
    setStatusMessage('Workflow deleted.');
  } catch (error) {
    showError(error);
  }
}
