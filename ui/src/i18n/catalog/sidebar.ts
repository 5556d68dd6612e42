// Texts of the sidebar.
export default {
  vi: {
    'sidebar.versionHint': 'Xem thông tin phiên bản',
  },
  en: {
    'sidebar.versionHint': 'About this version',
  },
};
