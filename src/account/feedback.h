#pragma once

// Problem reports from the feedback dialog: the diagnostic context the dialog shows (version, system and the
// tail of the worker log), a screenshot read as base64, and the anonymous upload to the account server. No
// session cookie or account data is sent and nothing is kept locally.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"
#include "json/record.h"
#include "net/http_client.h"

namespace zolta {

struct FeedbackContext {
    std::string app_version;
    std::string os;
    std::string worker_log_tail;

    static constexpr std::string_view json_name = "FeedbackContext";
    static constexpr auto json_fields()
    {
        using R = FeedbackContext;
        return json::fields(json::required("appVersion", &R::app_version), json::required("os", &R::os),
            json::required("workerLogTail", &R::worker_log_tail));
    }
    bool operator==(FeedbackContext const&) const = default;
};

// The upload's body, keys in alphabetical order, every one always present.
struct FeedbackRequest {
    std::string app_version;
    std::string description;
    std::string os;
    std::optional<std::string> screenshot_base64;
    std::string worker_log_tail;

    static constexpr std::string_view json_name = "FeedbackRequest";
    static constexpr auto json_fields()
    {
        using R = FeedbackRequest;
        return json::fields(json::required("app_version", &R::app_version),
            json::required("description", &R::description), json::required("os", &R::os),
            json::optional("screenshot_base64", &R::screenshot_base64),
            json::required("worker_log_tail", &R::worker_log_tail));
    }
    bool operator==(FeedbackRequest const&) const = default;
};

namespace feedback {

inline constexpr std::string_view FEEDBACK_PATH = "/api/feedback";
inline constexpr std::chrono::milliseconds TIME_LIMIT { 15'000 };
inline constexpr std::size_t LOG_TAIL_LINES = 150;
inline constexpr std::size_t LOG_TAIL_BYTES = 8'000;
inline constexpr std::uintmax_t MAX_SCREENSHOT_BYTES = 2 * 1024 * 1024;
// The operating-system word the report names; the account server knows the systems by these words.
inline constexpr std::string_view OS_NAME = "linux";

struct SubmitFeedbackResult {
    std::string id;

    static constexpr std::string_view json_name = "SubmitFeedbackResult";
    static constexpr auto json_fields() { return json::fields(json::required("id", &SubmitFeedbackResult::id)); }
    bool operator==(SubmitFeedbackResult const&) const = default;
};

// Why one upload failed; text() is what the command reports.
class FeedbackError {
public:
    struct RateLimited {
        std::uint64_t seconds;
    };
    struct Network {
        std::string detail;
    };
    struct Other {
        std::string message;
    };
    using Kind = std::variant<RateLimited, Network, Other>;

    FeedbackError(Kind kind)
        : m_kind(std::move(kind))
    {
    }
    Kind const& kind() const { return m_kind; }
    std::string text() const;

private:
    Kind m_kind;
};

// The last 150 lines of the log text joined by "\n" ("\r" before a line end dropped), cut to its last 8,000
// bytes at a character boundary. Text that is not UTF-8 gives an empty tail.
std::string worker_log_tail(std::string_view log_text);

// The application's version, the system word and the tail of `{app data}/logs/worker.log` (empty when the log
// is missing or unreadable). Never fails.
FeedbackContext collect_context(std::filesystem::path const& app_data_dir);

// The file's bytes in standard base64 with padding; files over 2 MiB are refused unread.
Result<std::string> read_image_as_base64(std::filesystem::path const& file);

// POSTs the report to base + "/api/feedback" and checks the 2xx reply's `id`.
std::expected<void, FeedbackError> submit(std::string_view base_url, FeedbackRequest const& report);

}

}

ZOLTA_JSON_DECLARE_RECORD(zolta::FeedbackContext)
ZOLTA_JSON_DECLARE_RECORD(zolta::FeedbackRequest)
ZOLTA_JSON_DECLARE_RECORD(zolta::feedback::SubmitFeedbackResult)
