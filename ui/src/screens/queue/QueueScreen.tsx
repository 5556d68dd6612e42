// The queue page: the task list in the left column, the selected task's runtime and result on the right.
import '../screens.css';
import { QueueDeleteDialog, QueueResultPanel, QueueRuntimePanel, QueueTaskFormDialog, QueueTaskList } from './QueuePanels';

export default function QueueScreen() {
  return (
    <>
      <div data-testid="queue">
        <QueueTaskList />
      </div>
      <div className="zq-side">
        <QueueRuntimePanel />
        <QueueResultPanel />
      </div>
      <QueueTaskFormDialog />
      <QueueDeleteDialog />
    </>
  );
}
