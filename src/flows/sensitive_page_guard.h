#pragma once

// The sensitive-page guard: a setting the worker applies while it runs flows (it stops a flow that reaches a page
// it counts as sensitive), with the pages the user allowed. The setting lives in the central state and in the
// settings file under `sensitive_page_guard`; which pages are sensitive, and how exceptions match, is the
// worker's business. Here: the normalisation of exceptions and the three commands that read and change it.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "state/sensitive_page_records.h"

namespace zolta {
class WorkerState;
}

namespace zolta::flow_trust {

inline constexpr std::size_t MAX_EXCEPTION_HOST_BYTES = 253;
inline constexpr std::size_t MAX_EXCEPTION_PATH_BYTES = 512;

// The example in the host message: a bare domain of a large web service's account pages.
inline constexpr std::string_view INVALID_HOST_MESSAGE
    = "Tên miền không hợp lệ (chỉ nhập tên miền, ví dụ myaccount.google.com).";
inline constexpr std::string_view INVALID_PATH_PREFIX_MESSAGE
    = "Đường dẫn phải bắt đầu bằng / và không có khoảng trắng.";

// Checks and normalises one exception, in this order: the host (trimmed, ASCII lower case, a bare domain name of
// at most 253 bytes with at least one dot and non-empty labels of ASCII letters, digits and hyphens), the path
// prefix (trimmed; blank counts as none; else it begins with "/", has at most 512 bytes and no white space) and
// the flow id (trimmed; blank counts as none; else the flow id rule). The first failure is answered.
Result<SensitivePageException> normalize_exception(std::optional<std::string_view> flow_id, std::string_view host,
    std::optional<std::string_view> path_prefix);

// Appends the exception unless one with the same host, flow id and path prefix is already there.
void add_exception(SensitivePageGuard& guard, SensitivePageException exception);

// The commands of the web UI. Each holds the guard's lock only while it reads or replaces the guard and saves the
// settings after releasing it; a failed save is answered while the change stays in memory.
Result<SensitivePageGuard> get_sensitive_page_guard(WorkerState& state);
Result<SensitivePageGuard> set_sensitive_page_guard(WorkerState& state, SensitivePageGuard const& cfg);
Result<SensitivePageGuard> add_sensitive_page_exception(WorkerState& state, std::optional<std::string> const& flow_id,
    std::string_view host, std::optional<std::string> const& path_prefix);

}
