// Texts of the application frame.
export default {
  vi: {
    'app.workerStatusUnknown': 'Chưa rõ trạng thái bộ chạy flow — bấm để kiểm tra',
    'app.skipToContent': 'Bỏ qua đến nội dung chính',
  },
  en: {
    'app.workerStatusUnknown': 'Flow runner status unknown — click to check',
    'app.skipToContent': 'Skip to main content',
  },
};
