// Texts of the sidebar.
export default {
  vi: {
    'sidebar.versionHint': 'Xem thông tin phiên bản',
    'sidebar.pages': 'Các trang',
    'sidebar.more': 'Thông báo và cài đặt',
  },
  en: {
    'sidebar.versionHint': 'About this version',
    'sidebar.pages': 'Pages',
    'sidebar.more': 'Notifications and settings',
  },
};
