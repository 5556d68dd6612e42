/*
 * Builds the user's text from the error's kind and, for four kinds, its detail: NameClash sets the
 * slug inside the sentence, WorkerRejected and Network put the message after a prefix, and Other
 * shows it alone.
 */
#include "store/store_error.h"

#include <fmt/format.h>

namespace zolta::store {

std::string StoreError::display() const
{
    // There is no default case, so a compiler that checks enum switches can point out a new kind
    // without a text.
    switch (m_kind) {
    case StoreErrorKind::NotLoggedIn:
        return "Chưa đăng nhập.";
    case StoreErrorKind::NotFound:
        return "Không tìm thấy flow trên kho.";
    case StoreErrorKind::BadSignature:
        return "Bản flow tải về không có chữ ký hợp lệ của Zolta nên không được cài. Hãy cập nhật app Zolta rồi thử "
               "lại; nếu vẫn báo vậy, báo lỗi cho Zolta.";
    case StoreErrorKind::NameClash:
        return fmt::format("Máy đã có flow tên `{}` không đến từ Kho. Xác nhận để thay bằng bản từ Kho (bản hiện "
                           "tại được sao lưu trước).",
            m_detail);
    case StoreErrorKind::LocallyModified:
        return "Flow này đã được sửa trên máy. Cập nhật sẽ ghi đè toàn bộ thay đổi.";
    case StoreErrorKind::WorkerRejected:
        return fmt::format("Worker từ chối lưu flow: {}", m_detail);
    case StoreErrorKind::FlowRunning:
        return "Flow đang chạy, đợi lượt chạy xong rồi cập nhật sau.";
    case StoreErrorKind::Network:
        return fmt::format("Lỗi mạng: {}", m_detail);
    case StoreErrorKind::Other:
        return m_detail;
    }
    // Reached only when the value matches none of the named kinds.
    return m_detail;
}

}
