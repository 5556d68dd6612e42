// Relative times (see formatRelativeTime).
export default {
  vi: {
    'time.justNow': 'vừa xong',
    'time.minutesAgo': '{n} phút trước',
    'time.hoursAgo': '{n} giờ trước',
    'time.daysAgo': '{n} ngày trước',
  },
  en: {
    'time.justNow': 'just now',
    'time.minutesAgo': '{n} min ago',
    'time.hoursAgo': '{n} h ago',
    'time.daysAgo': '{n} d ago',
  },
};
