// The Runs screen's dialogs and its value view: run again, delete a run, and stored values.
export default {
  vi: {
    'rerun.title': 'Chạy lại flow này?',
    'rerun.sub':
      'Đây là CHẠY THẬT — flow sẽ mở trình duyệt và thao tác trên tài khoản của bạn, không phải xem lại. Bạn sẽ được chuyển sang tab Workflow để theo dõi từng bước trực tiếp.',
    'rerun.adhocLabel': 'flow tạm',
    'rerun.currentTitle': 'Flow hiện tại',
    'rerun.currentHint': 'Chạy “{flow}” bản mới nhất, dùng lại input cũ.',
    'rerun.currentGoneFlow': 'Flow này không còn trong thư viện.',
    'rerun.currentGoneAdhoc': 'Lần chạy này là flow tạm, không có bản lưu để chạy lại.',
    'rerun.originalTitle': 'Flow lúc đó (bản đã lưu)',
    'rerun.originalHint': 'Tái hiện đúng lần chạy này, kể cả khi flow đã bị sửa sau đó.',
    'rerun.changedWarn':
      'Flow đã đổi kể từ lần chạy này. Chạy “Flow hiện tại” sẽ không tái hiện lỗi cũ — chọn “Flow lúc đó” nếu bạn đang truy lỗi.',
    'rerun.varsLost':
      'Không chạy lại được: input của lần chạy này có file/ảnh hoặc nội dung quá dài nên lịch sử không lưu nguyên vẹn (lịch sử cố ý không giữ file đính kèm). Chạy lại sẽ dùng input đã bị cắt và cho kết quả sai. Hãy mở flow và nhập lại input.',
    'rerun.confirm': 'Chạy lại',
    'delRun.title': 'Xoá lần chạy này?',
    'delRun.removes': 'Xoá bản ghi lịch sử + ảnh chụp màn hình của lần chạy này',
    'delRun.keepsStrong': 'Giữ nguyên',
    'delRun.keeps': 'file kết quả bạn đã tải về / flow đã lưu',
    'delRun.deleting': 'Đang xoá…',
    'vv.empty': '—',
    'vv.binary': '⛔ Dữ liệu nhị phân (ảnh/file){size}, lịch sử không lưu',
    'vv.listTruncated': 'Danh sách {total} mục — hiện {shown} mục đầu',
    'vv.truncated': ' … (cắt bớt, tổng {total} ký tự)',
    'vv.collapse': 'thu gọn',
    'vv.expand': 'xem đủ ({n} ký tự)',
  },
  en: {
    'rerun.title': 'Run this flow again?',
    'rerun.sub':
      'This is a REAL run: the flow opens the browser and acts on your accounts; it is not a replay. You will be taken to the Workflows tab to follow every step live.',
    'rerun.adhocLabel': 'ad-hoc flow',
    'rerun.currentTitle': 'Current flow',
    'rerun.currentHint': 'Run the latest “{flow}” with the old inputs.',
    'rerun.currentGoneFlow': 'This flow is no longer in the library.',
    'rerun.currentGoneAdhoc': 'This run was an ad-hoc flow; there is no saved copy to run again.',
    'rerun.originalTitle': 'The flow as it was (saved copy)',
    'rerun.originalHint': 'Reproduces exactly this run, even if the flow was edited later.',
    'rerun.changedWarn':
      'The flow changed since this run. Running the “Current flow” will not reproduce the old failure; choose “The flow as it was” if you are tracking it down.',
    'rerun.varsLost':
      "Cannot run again: this run's inputs held files, images or very long content, so the history did not keep them whole (it deliberately keeps no attachments). Running again would use cut inputs and give wrong results. Open the flow and enter the inputs again.",
    'rerun.confirm': 'Run again',
    'delRun.title': 'Delete this run?',
    'delRun.removes': "Deletes this run's history record and screenshots",
    'delRun.keepsStrong': 'Keeps',
    'delRun.keeps': 'the result files you downloaded / the saved flow',
    'delRun.deleting': 'Deleting…',
    'vv.empty': '—',
    'vv.binary': '⛔ Binary data (image/file){size}, not kept in the history',
    'vv.listTruncated': 'List of {total} items; showing the first {shown}',
    'vv.truncated': ' … (cut, {total} characters in all)',
    'vv.collapse': 'collapse',
    'vv.expand': 'show all ({n} characters)',
  },
};
