// Texts of the desktop notices about finished and failed runs.
export default {
  vi: {
    'runNotice.doneTitle': '✓ {name} đã chạy xong',
    'runNotice.doneBody': 'Hoàn tất sau {duration}',
    'runNotice.errorTitle': '✗ {name} bị lỗi',
    'runNotice.errorBody': 'Mở Zolta để xem chi tiết lần chạy.',
  },
  en: {
    'runNotice.doneTitle': '✓ {name} finished',
    'runNotice.doneBody': 'Done in {duration}',
    'runNotice.errorTitle': '✗ {name} failed',
    'runNotice.errorBody': 'Open Zolta to see the run details.',
  },
};
