#include "worker/worker_error_reply.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zolta {

namespace {

constexpr std::string_view DEFAULT_REVIEW_REASON = "untrusted";

// The object under "detail" of a JSON reply; nothing when the reply is not JSON or has no such object.
std::optional<nlohmann::json> detail_of(std::string_view reply_text)
{
    auto reply = nlohmann::json::parse(reply_text, nullptr, false);
    if (reply.is_discarded() || !reply.is_object())
        return std::nullopt;
    auto detail = reply.find("detail");
    if (detail == reply.end() || !detail->is_object())
        return std::nullopt;
    return *detail;
}

std::optional<std::string> text_member(nlohmann::json const& object, char const* key)
{
    auto member = object.find(key);
    if (member == object.end() || !member->is_string())
        return std::nullopt;
    return member->get<std::string>();
}

}

std::optional<FlowReviewRequest> review_required_of(std::string_view reply_text)
{
    auto detail = detail_of(reply_text);
    if (!detail || text_member(*detail, "code") != "flow_review_required")
        return std::nullopt;
    auto flow_id = text_member(*detail, "flow_id");
    if (!flow_id)
        return std::nullopt;
    return FlowReviewRequest { std::move(*flow_id),
        text_member(*detail, "reason").value_or(std::string(DEFAULT_REVIEW_REASON)) };
}

std::string humanize_run_error(std::string_view reply_text)
{
    if (auto review = review_required_of(reply_text)) {
        return fmt::format("Flow '{}' chưa được duyệt nên chưa chạy được. Xem bản tóm tắt và bấm duyệt trong hộp "
                           "thoại vừa mở.",
            review->flow_id);
    }
    if (auto detail = detail_of(reply_text)) {
        auto code = text_member(*detail, "code");
        auto message = text_member(*detail, "message");
        if ((code == "path_not_allowed" || code == "input_file_missing") && message)
            return std::move(*message);
    }
    return fmt::format("Runner error: {}", reply_text);
}

}
