// Texts of the application frame.
export default {
  vi: {
    'app.workerStatusUnknown': 'Chưa rõ trạng thái bộ chạy flow — bấm để kiểm tra',
  },
  en: {
    'app.workerStatusUnknown': 'Flow runner status unknown — click to check',
  },
};
