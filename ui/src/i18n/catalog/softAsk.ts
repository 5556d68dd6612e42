// Texts of the in-window request to switch desktop notices on.
export default {
  vi: {
    'softAsk.run.title': 'Flow này mất vài phút',
    'softAsk.run.body': 'Bật thông báo để Zolta báo ngay khi xong hoặc bị lỗi — bạn cứ làm việc khác.',
    'softAsk.enable': 'Bật thông báo',
    'softAsk.later': 'Để sau',
    'softAsk.confirmTitle': 'Đã bật thông báo Zolta',
    'softAsk.confirmBody': 'Tin quan trọng sẽ hiện ở đây kể cả khi bạn đang dùng app khác.',
  },
  en: {
    'softAsk.run.title': 'This flow takes a few minutes',
    'softAsk.run.body': 'Turn on notifications and Zolta will tell you the moment it finishes or fails — go do something else.',
    'softAsk.enable': 'Turn on notifications',
    'softAsk.later': 'Not now',
    'softAsk.confirmTitle': 'Zolta notifications are on',
    'softAsk.confirmBody': 'Important updates will show here even while you use other apps.',
  },
};
