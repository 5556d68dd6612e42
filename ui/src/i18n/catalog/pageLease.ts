// Texts of what a page says when it could not answer what the application asked every page (pageLeases.ts).
export default {
  vi: {
    'pageLease.unknown': 'Zolta không còn chờ câu trả lời này nữa: có thể nó đã được trả lời ở nơi khác hoặc đã hết hạn.',
    'pageLease.unclaimed': 'Chưa gửi được câu trả lời tới Zolta vì mất kết nối. Hãy kiểm tra Zolta còn chạy rồi thử lại.',
  },
  en: {
    'pageLease.unknown': 'Zolta no longer waits for this answer: it may have been answered elsewhere or have expired.',
    'pageLease.unclaimed': 'The answer could not reach Zolta because the connection was lost. Check that Zolta is still running and try again.',
  },
};
