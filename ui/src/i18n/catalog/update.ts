// Texts of the application update card.
export default {
  vi: {
    'update.title': 'Zolta {version} đã sẵn sàng',
    'update.availableBody': 'Bản mới đã tải xong. Cài đặt chỉ mất vài giây, Zolta sẽ tự mở lại.',
    'update.updateNow': 'Cài đặt & mở lại',
    'update.whatsNew': 'Có gì mới',
    'update.installing': 'Đang cài đặt, Zolta sẽ tự mở lại…',
    'update.newBadge': 'Bản mới',
    'update.later': 'Để sau',
    'update.errorTitle': 'Chưa cài được bản cập nhật',
    'update.errorOffline': 'Máy đang mất mạng. Có mạng lại Zolta sẽ tự thử, bạn không cần làm gì.',
    'update.errorInstall': 'Chưa cài được bản mới lần này. Zolta sẽ tự thử lại sau, bạn vẫn dùng bản hiện tại bình thường.',
  },
  en: {
    'update.title': 'Zolta {version} is ready',
    'update.availableBody': 'The new version has downloaded. Installing takes a few seconds and Zolta reopens by itself.',
    'update.updateNow': 'Install & restart',
    'update.whatsNew': "What's new",
    'update.installing': 'Installing, Zolta will reopen by itself…',
    'update.newBadge': 'New version',
    'update.later': 'Later',
    'update.errorTitle': 'The update could not be installed',
    'update.errorOffline': 'You are offline. Zolta will try again when the network is back; nothing to do.',
    'update.errorInstall': 'The new version could not be installed this time. Zolta will try again later; you can keep using this version.',
  },
};
