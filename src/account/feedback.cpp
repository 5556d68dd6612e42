/*
 * Gathers the diagnostic context of a problem report, encodes a screenshot and posts the finished
 * report. The log passes from collect_context through worker_log_tail; the caller then fills the
 * FeedbackRequest that submit sends. Every failure of submit becomes one of the three
 * FeedbackError kinds, which text() turns into the user's message.
 */
#include "account/feedback.h"

#include <nlohmann/json.hpp>

#include "account/account_client.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/outside_file.h"
#include "core/text.h"
#include "json/record_codec.h"
#include "json/strict_json.h"
#include "net/head_first_reply.h"
#include "platform/app_context.h"
#include "state/account_api_base_url.h"

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::FeedbackContext)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::FeedbackRequest)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::feedback::SubmitFeedbackResult)

namespace zolta::feedback {

namespace {

// The wait reported when a 429 reply yields no number of seconds: "Gửi quá nhanh, thử lại sau 5s".
constexpr std::uint64_t DEFAULT_RETRY_AFTER_SECONDS = 5;

// The message a refusal explains itself with: `statusMessage` when it is a text, else `error` when it is one.
std::optional<std::string> refusal_message(std::string_view body)
{
    auto parsed = json::parse_json(body, json::DuplicateKeys::LastWins);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    // A member of another type is passed over, not taken as the answer: {"statusMessage": 404,
    // "error": "x"} gives "x".
    for (char const* key : { "statusMessage", "error" }) {
        auto member = parsed->find(key);
        if (member != parsed->end() && member->is_string())
            return member->get<std::string>();
    }
    return std::nullopt;
}

FeedbackError invalid_reply(std::string_view detail)
{
    return FeedbackError(FeedbackError::Other { fmt::format("Phản hồi không hợp lệ: {}", detail) });
}

}

std::string FeedbackError::text() const
{
    if (auto const* limited = std::get_if<RateLimited>(&m_kind))
        return fmt::format("Gửi quá nhanh, thử lại sau {}s", limited->seconds);
    if (auto const* network = std::get_if<Network>(&m_kind))
        return fmt::format("Lỗi mạng: {}", network->detail);
    // Only Other is left once the two tests above have failed. A new kind needs its own branch
    // before this line, or std::get throws.
    return std::get<Other>(m_kind).message;
}

std::string worker_log_tail(std::string_view log_text)
{
    // The whole text is checked before any cutting, so one bad byte anywhere empties the tail. The
    // byte cut at the end relies on this when it looks only for continuation bytes.
    if (!is_valid_utf8(log_text))
        return {};
    // These views point into the caller's text; the kept lines are copied only when the tail is
    // joined.
    std::vector<std::string_view> lines;
    // A final newline adds no empty line: "a\nb\n" gives two lines. A last line without a newline
    // keeps its "\r".
    while (!log_text.empty()) {
        auto end = log_text.find('\n');
        auto line = log_text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        log_text.remove_prefix(end + 1);
    }
    std::size_t const first = lines.size() > LOG_TAIL_LINES ? lines.size() - LOG_TAIL_LINES : 0;
    std::string tail;
    for (std::size_t index = first; index < lines.size(); ++index) {
        if (index > first)
            tail += '\n';
        tail += lines[index];
    }
    if (tail.size() <= LOG_TAIL_BYTES)
        return tail;
    // The cut may fall inside a character: its continuation bytes go too, so the tail stays UTF-8 and within
    // the limit.
    std::size_t start = tail.size() - LOG_TAIL_BYTES;
    // Continuation bytes have the form 10xxxxxx. For a tail of 8,003 bytes the cut starts at 3; if
    // bytes 3 and 4 are continuations it moves to 5, leaving 7,998 bytes.
    while (start < tail.size() && (static_cast<unsigned char>(tail[start]) & 0xC0) == 0x80)
        ++start;
    return tail.substr(start);
}

FeedbackContext collect_context(std::filesystem::path const& app_data_dir)
{
    auto log = read_file(app_data_dir / "logs" / "worker.log");
    return FeedbackContext { .app_version = std::string(platform::app::VERSION),
        .os = std::string(OS_NAME),
        .worker_log_tail = log ? worker_log_tail(*log) : std::string() };
}

Result<std::string> read_image_as_base64(std::filesystem::path const& file)
{
    auto bytes = read_outside_file(file, MAX_SCREENSHOT_BYTES);
    // Only the size refusal gets its own message, with the limit worked out as 2 MB; other read
    // errors pass through unchanged.
    if (!bytes && is_file_too_large(bytes.error()))
        return fail("Ảnh vượt quá {}MB", MAX_SCREENSHOT_BYTES / (1024 * 1024));
    if (!bytes)
        return fail(std::move(bytes).error());
    return base64_encode(*bytes);
}

std::expected<void, FeedbackError> submit(std::string_view base_url, FeedbackRequest const& report)
{
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = fmt::format("{}{}", base_url, FEEDBACK_PATH);
    request.body = json::to_json_text(report);
    request.set_header("Content-Type", "application/json");
    request.timeout = TIME_LIMIT;
    request.max_body_bytes = ACCOUNT_REPLY_MAX_BYTES;

    auto reply = http_send_head_first(request);
    if (!reply)
        return std::unexpected(FeedbackError(FeedbackError::Network { reply.error().message }));
    auto const& response = reply->response;
    if (response.is_success()) {
        // The head has already arrived, so a body that fails here is reported as an invalid reply,
        // not as a network error.
        auto answer = reply->body();
        if (!answer)
            return std::unexpected(invalid_reply(answer.error()));
        // Parsed only to require `id`; its value is not handed on.
        if (auto checked = json::parse_record<SubmitFeedbackResult>(*answer); !checked)
            return std::unexpected(invalid_reply(checked.error()));
        return {};
    }
    if (response.status == 429) {
        auto seconds = parse_retry_after_seconds(response.header("Retry-After"));
        return std::unexpected(FeedbackError(FeedbackError::RateLimited { seconds.value_or(DEFAULT_RETRY_AFTER_SECONDS) }));
    }
    // A body cut off holds no message; the status speaks for itself.
    if (auto message = refusal_message(response.body))
        return std::unexpected(FeedbackError(FeedbackError::Other { std::move(*message) }));
    return std::unexpected(FeedbackError(FeedbackError::Other { fmt::format("HTTP {}", response.status_text()) }));
}

}
