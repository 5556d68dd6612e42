// The flow diagram: the preview beside the flow detail form, the group headers of every diagram, and the names
// of the diagram's own controls and links.
export default {
  vi: {
    'wf.preview.title': 'Sơ đồ workflow',
    'wf.preview.dragHint': 'Kéo node để sắp xếp',
    'wf.preview.resetLayout': 'Xếp lại',
    'wf.preview.empty': 'Chọn một workflow để xem sơ đồ',
    'wf.preview.groupExpand': 'Mở rộng nhóm',
    'wf.preview.groupCollapse': 'Thu gọn nhóm',
    'wf.preview.groupDrag': 'Kéo để di chuyển cả nhóm',
    'wf.diagram.controls': 'Điều khiển sơ đồ',
    'wf.diagram.zoomIn': 'Phóng to',
    'wf.diagram.zoomOut': 'Thu nhỏ',
    'wf.diagram.fitView': 'Vừa khung nhìn',
    'wf.diagram.minimap': 'Sơ đồ thu nhỏ',
    'wf.diagram.link': 'Nối từ {from} đến {to}',
  },
  en: {
    'wf.preview.title': 'Workflow diagram',
    'wf.preview.dragHint': 'Drag nodes to arrange them',
    'wf.preview.resetLayout': 'Reset layout',
    'wf.preview.empty': 'Choose a workflow to see its diagram',
    'wf.preview.groupExpand': 'Expand group',
    'wf.preview.groupCollapse': 'Collapse group',
    'wf.preview.groupDrag': 'Drag to move the whole group',
    'wf.diagram.controls': 'Diagram controls',
    'wf.diagram.zoomIn': 'Zoom in',
    'wf.diagram.zoomOut': 'Zoom out',
    'wf.diagram.fitView': 'Fit to view',
    'wf.diagram.minimap': 'Mini map',
    'wf.diagram.link': 'Link from {from} to {to}',
  },
};
