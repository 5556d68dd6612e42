// The confirmation of a workflow record's deletion, used by the run page and the step editor. Its texts are
// the application's Vietnamese ones.
import { Modal } from '../workflows/Modal';
import { useRunStore } from './runStore';
import { cancelDeleteWorkflow, confirmDeleteWorkflow, deleteQuestion } from './workflowActions';

export function WorkflowDeleteDialog() {
  const record = useRunStore((state) => state.deleting);
  if (!record) return null;
  return (
    <Modal
      title="Xoá workflow"
      onClose={cancelDeleteWorkflow}
      testId="workflow-delete"
      footer={
        <>
          <button type="button" className="zs-btn primary danger" data-action="confirm-delete-workflow" onClick={() => void confirmDeleteWorkflow()}>
            Xoá
          </button>
          <button type="button" className="zs-btn" onClick={cancelDeleteWorkflow}>
            Huỷ
          </button>
        </>
      }
    >
      <div>{deleteQuestion(record)}</div>
      <div className="zs-card-sub">Không khôi phục được. Kết quả đã tạo và file đã tải về vẫn giữ nguyên.</div>
    </Modal>
  );
}
