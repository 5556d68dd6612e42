// Texts of the Settings tab for desktop notices.
export default {
  vi: {
    'desktopNotify.title': 'Thông báo trên màn hình',
    'desktopNotify.hintMac': 'macOS cần bạn cho phép trước khi Zolta được hiện thông báo. Bật công tắc bên dưới để cho phép.',
    'desktopNotify.hintOther': 'Zolta hiện thông báo của hệ thống khi cửa sổ đang ở phía sau. Tắt công tắc nếu bạn không muốn nhận.',
    'desktopNotify.cat.runs': 'Flow chạy xong hoặc bị lỗi',
    'desktopNotify.cat.runsHint': 'Với lần chạy từ 20 giây trở lên.',
    'desktopNotify.cat.flows': 'Flow mới và flow đã sửa',
    'desktopNotify.cat.flowsHint': 'Khi Kho flow có flow mới hoặc flow bạn dùng vừa được sửa.',
    'desktopNotify.cat.news': 'Tin từ Zolta',
    'desktopNotify.cat.newsHint': 'Thông báo chung và tin cập nhật.',
    'desktopNotify.systemHint': 'Bật rồi mà không thấy? Kiểm tra Zolta có được phép trong cài đặt hệ thống.',
    'desktopNotify.openSystem': 'Mở cài đặt hệ thống',
  },
  en: {
    'desktopNotify.title': 'Desktop notifications',
    'desktopNotify.hintMac': 'macOS needs your permission before Zolta may show notifications. Turn on the switch below to allow them.',
    'desktopNotify.hintOther': 'Zolta shows system notifications while its window is in the background. Turn the switch off if you do not want them.',
    'desktopNotify.cat.runs': 'Flow finished or failed',
    'desktopNotify.cat.runsHint': 'For runs of 20 seconds or more.',
    'desktopNotify.cat.flows': 'New and fixed flows',
    'desktopNotify.cat.flowsHint': 'When the Flow Store has a new flow or a flow you use was fixed.',
    'desktopNotify.cat.news': 'News from Zolta',
    'desktopNotify.cat.newsHint': 'General announcements and updates.',
    'desktopNotify.systemHint': 'Turned on and still nothing? Check that Zolta is allowed in the system settings.',
    'desktopNotify.openSystem': 'Open system settings',
  },
};
