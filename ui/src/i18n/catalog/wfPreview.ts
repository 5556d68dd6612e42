// The flow diagram: the preview beside the flow detail form and the group headers of every diagram.
export default {
  vi: {
    'wf.preview.title': 'Sơ đồ workflow',
    'wf.preview.dragHint': 'Kéo node để sắp xếp',
    'wf.preview.resetLayout': 'Xếp lại',
    'wf.preview.empty': 'Chọn một workflow để xem sơ đồ',
    'wf.preview.groupExpand': 'Mở rộng nhóm',
    'wf.preview.groupCollapse': 'Thu gọn nhóm',
    'wf.preview.groupDrag': 'Kéo để di chuyển cả nhóm',
  },
  en: {
    'wf.preview.title': 'Workflow diagram',
    'wf.preview.dragHint': 'Drag nodes to arrange them',
    'wf.preview.resetLayout': 'Reset layout',
    'wf.preview.empty': 'Choose a workflow to see its diagram',
    'wf.preview.groupExpand': 'Expand group',
    'wf.preview.groupCollapse': 'Collapse group',
    'wf.preview.groupDrag': 'Drag to move the whole group',
  },
};
