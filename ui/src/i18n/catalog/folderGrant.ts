// Texts of the folder-grant dialog.
export default {
  vi: {
    'folderGrant.title': 'Cho phép Zolta đọc thư mục này?',
    'folderGrant.body': 'Flow chưa chạy vì file bạn chọn nằm trong thư mục Zolta chưa được phép đọc.',
    'folderGrant.why': 'Flow chỉ đọc file trong các thư mục bạn cho phép, để flow lạ hay agent AI không đọc được khoá, mật khẩu của bạn. Cho phép xong thì bấm Chạy lại. Gỡ bất cứ lúc nào ở Cài đặt → Thư mục được phép.',
    'folderGrant.allow': 'Cho phép',
    'folderGrant.notNow': 'Để sau',
    'folderGrant.done': 'Đã cho phép. Bấm Chạy lại để chạy flow.',
  },
  en: {
    'folderGrant.title': 'Let Zolta read this folder?',
    'folderGrant.body': 'The flow did not run because the file you picked is in a folder Zolta may not read yet.',
    'folderGrant.why': 'Flows only read files in folders you allow, so unknown flows or AI agents cannot read your keys and passwords. Once allowed, press Run again. Remove it any time in Settings → Allowed folders.',
    'folderGrant.allow': 'Allow',
    'folderGrant.notNow': 'Not now',
    'folderGrant.done': 'Allowed. Press Run again to run the flow.',
  },
};
