/*
 * Turns the raw text of a worker's refusal into the message shown to the user, going from the most
 * specific reading to the most general: a review request, then a known code under "detail", then
 * the whole reply. The helpers answer with an empty optional for a missing or wrongly typed
 * member, so odd input falls through to the last case.
 */
#include "worker/worker_error_reply.h"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/strict_json.h"

namespace zolta {

namespace {

// The object under "detail" of a JSON reply; nothing when the reply is not JSON or has no such object.
std::optional<nlohmann::json> detail_of(std::string_view reply_text)
{
    // If "detail" appears twice, the later one is used.
    auto reply = json::parse_json(reply_text, json::DuplicateKeys::LastWins);
    if (!reply || !reply->is_object())
        return std::nullopt;
    auto detail = reply->find("detail");
    if (detail == reply->end() || !detail->is_object())
        return std::nullopt;
    return std::move(*detail);
}

std::optional<std::string> text_member(nlohmann::json const& object, char const* key)
{
    auto member = object.find(key);
    if (member == object.end() || !member->is_string())
        return std::nullopt;
    return member->get<std::string>();
}

}

std::string humanize_run_error(std::string_view reply_text)
{
    if (auto review = flow_trust::review_required_of(reply_text)) {
        return fmt::format("Flow '{}' chưa được duyệt nên chưa chạy được. Xem bản tóm tắt và bấm duyệt trong hộp "
                           "thoại vừa mở.",
            review->flow_id);
    }
    if (auto detail = detail_of(reply_text)) {
        auto code = text_member(*detail, "code");
        auto message = text_member(*detail, "message");
        // A known code without a text message is not enough: with "path_not_allowed" and a numeric
        // message, the whole reply is shown.
        if ((code == "path_not_allowed" || code == "input_file_missing") && message)
            return std::move(*message);
    }
    return fmt::format("Runner error: {}", reply_text);
}

}
