// Texts of the sensitive-page dialog.
export default {
  vi: {
    'sensitive.title': 'Flow bị dừng ở trang bảo mật tài khoản',
    'sensitive.body': 'Flow dừng lại vì tab đi vào trang {host} (nhóm {group}). Đây là trang đổi mật khẩu, khôi phục hoặc xác minh tài khoản — flow lạ không nên tự thao tác ở đây.',
    'sensitive.url': 'Địa chỉ: {url}',
    'sensitive.allow': 'Cho phép trang này với flow này',
    'sensitive.confirm': 'Cho phép flow "{flow}" vào {host}{path} mà không bị dừng? Chỉ làm vậy nếu bạn tin flow này và đang chủ động nhờ nó thao tác ở đó. Gỡ bất cứ lúc nào ở Cài đặt → Bảo vệ tài khoản.',
    'sensitive.allowed': 'Đã thêm ngoại lệ. Bấm Chạy lại để chạy flow.',
    'sensitive.keep': 'Giữ nguyên chặn',
    'sensitive.noFlow': 'Không xác định được flow vừa chạy, hãy thêm ngoại lệ trong Cài đặt → Bảo vệ tài khoản.',
  },
  en: {
    'sensitive.title': 'Flow stopped at an account-security page',
    'sensitive.body': 'The flow stopped because its tab reached {host} (group {group}). This is a password-change, recovery or account-verification page — unknown flows should not act here on their own.',
    'sensitive.url': 'Address: {url}',
    'sensitive.allow': 'Allow this page for this flow',
    'sensitive.confirm': 'Let flow "{flow}" enter {host}{path} without being stopped? Only do this if you trust the flow and are deliberately asking it to work there. Remove it any time in Settings → Account protection.',
    'sensitive.allowed': 'Exception added. Press Run again to run the flow.',
    'sensitive.keep': 'Keep blocking',
    'sensitive.noFlow': 'Could not tell which flow ran; add the exception in Settings → Account protection.',
  },
};
