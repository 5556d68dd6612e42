#include "stream_script.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "http_replies.h"

namespace standin {

namespace {

constexpr std::string_view MARKER_PREFIX = "#standin:";

bool is_marker_word_end(char character)
{
    return character == ' ' || character == '\t' || character == '\n' || character == '\r';
}

template<typename Integer>
std::optional<Integer> unsigned_of(nlohmann::json const& object, char const* key)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer() || found->get<long long>() < 0)
        return std::nullopt;
    return static_cast<Integer>(found->get<long long>());
}

bool flag_of(nlohmann::json const& object, char const* key)
{
    auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

std::optional<std::string> script_text_of(nlohmann::json const& object, char const* key)
{
    auto found = object.find(key);
    if (found == object.end())
        return std::nullopt;
    if (found->is_string())
        return found->get<std::string>();
    if (found->is_boolean() && found->get<bool>())
        return std::string();
    if (found->is_number())
        return json_text(*found);
    return std::nullopt;
}

nlohmann::json json_or_text(std::string_view text)
{
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded())
        return std::string(text);
    return parsed;
}

}

nlohmann::json markers_of_text(std::string_view text)
{
    nlohmann::json markers = nlohmann::json::object();
    std::size_t position = text.find(MARKER_PREFIX);
    while (position != std::string_view::npos) {
        std::size_t const word_start = position + MARKER_PREFIX.size();
        std::size_t word_end = word_start;
        while (word_end < text.size() && !is_marker_word_end(text[word_end]))
            ++word_end;
        std::string_view word = text.substr(word_start, word_end - word_start);
        auto const equals = word.find('=');
        if (equals == std::string_view::npos) {
            if (!word.empty())
                markers[std::string(word)] = true;
        } else if (equals > 0) {
            markers[std::string(word.substr(0, equals))] = json_or_text(word.substr(equals + 1));
        }
        position = text.find(MARKER_PREFIX, word_end);
    }
    return markers;
}

StreamScript script_from_json(nlohmann::json const& object)
{
    StreamScript script;
    if (!object.is_object())
        return script;
    script.status = unsigned_of<int>(object, "status");
    if (auto found = object.find("body"); found != object.end())
        script.body = *found;
    script.refusal_cut_after = unsigned_of<std::size_t>(object, "refusal_cut_after");
    script.refuse = script_text_of(object, "refuse");
    if (auto found = object.find("folders"); found != object.end() && found->is_array()) {
        for (auto const& folder : *found) {
            if (folder.is_string())
                script.folders.push_back(folder.get<std::string>());
        }
    }
    script.reason = script_text_of(object, "reason");
    script.delay = std::chrono::milliseconds(unsigned_of<long long>(object, "delay_ms").value_or(0));
    script.event_delay = std::chrono::milliseconds(unsigned_of<long long>(object, "event_delay_ms").value_or(0));
    script.head_delay = std::chrono::milliseconds(unsigned_of<long long>(object, "head_delay_ms").value_or(0));
    script.end_delay = std::chrono::milliseconds(unsigned_of<long long>(object, "end_delay_ms").value_or(0));
    script.hang = flag_of(object, "hang");
    script.stay_open = flag_of(object, "stay_open");
    script.chunk_bytes = unsigned_of<std::size_t>(object, "chunk_bytes").value_or(0);
    script.crlf = flag_of(object, "crlf");
    script.blank_lines = flag_of(object, "blank_lines");
    script.bad_line = script_text_of(object, "bad_line");
    if (script.bad_line && script.bad_line->empty())
        script.bad_line = "this line is not JSON";
    script.long_line_bytes = unsigned_of<std::size_t>(object, "long_line_bytes");
    script.no_final_newline = flag_of(object, "no_final_newline");
    script.end_after = unsigned_of<std::size_t>(object, "end_after");
    script.abort_after = unsigned_of<std::size_t>(object, "abort_after");
    script.hang_after = unsigned_of<std::size_t>(object, "hang_after");
    script.fail = script_text_of(object, "fail");
    if (script.fail && script.fail->empty())
        script.fail = "Generation failed";
    script.item_status = script_text_of(object, "item_status");
    script.error_event = unsigned_of<int>(object, "error_event");
    script.complete_twice = flag_of(object, "complete_twice");
    script.stream_route_missing = flag_of(object, "stream_route_missing");
    script.error_after_complete = unsigned_of<int>(object, "error_after_complete");
    return script;
}

std::optional<Refusal> refusal_of(StreamScript const& script, std::string_view flow_id)
{
    if (script.refuse == "path_not_allowed") {
        std::vector<std::string> folders = script.folders;
        if (folders.empty())
            folders.push_back("/standin/blocked");
        nlohmann::json detail = {
            { "code", "path_not_allowed" },
            { "message", fmt::format("Folder is not allowed: {}", fmt::join(folders, ", ")) },
            { "folders", folders },
        };
        return Refusal { script.status.value_or(403), "application/json", json_text(nlohmann::json { { "detail", detail } }), std::nullopt };
    }
    if (script.refuse == "flow_review_required") {
        nlohmann::json detail = { { "code", "flow_review_required" }, { "flow_id", flow_id } };
        if (script.reason)
            detail["reason"] = *script.reason;
        return Refusal { script.status.value_or(403), "application/json", json_text(nlohmann::json { { "detail", detail } }), std::nullopt };
    }
    if (script.refuse == "input_file_missing") {
        nlohmann::json detail = { { "code", "input_file_missing" }, { "message", "Input file is missing" } };
        return Refusal { script.status.value_or(400), "application/json", json_text(nlohmann::json { { "detail", detail } }), std::nullopt };
    }
    if (!script.status && !script.refuse)
        return std::nullopt;

    int const status = script.status.value_or(500);
    if (!script.body)
        return Refusal { status, "text/plain; charset=utf-8", "Stand-in worker refused the request", script.refusal_cut_after };
    if (script.body->is_string())
        return Refusal { status, "text/plain; charset=utf-8", script.body->get<std::string>(), script.refusal_cut_after };
    return Refusal { status, "application/json", json_text(*script.body), script.refusal_cut_after };
}

}
