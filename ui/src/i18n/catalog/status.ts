// The statuses of the worker's run records.
export default {
  vi: {
    'status.queued': 'Đang chờ',
    'status.running': 'Đang chạy',
    'status.done': 'Xong',
    'status.error': 'Lỗi',
    'status.cancelled': 'Đã huỷ',
    'status.interrupted': 'Gián đoạn',
  },
  en: {
    'status.queued': 'Queued',
    'status.running': 'Running',
    'status.done': 'Done',
    'status.error': 'Failed',
    'status.cancelled': 'Cancelled',
    'status.interrupted': 'Interrupted',
  },
};
