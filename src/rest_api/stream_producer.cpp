/*
 * Maps each worker event line to at most one step of the client's stream, with the state of the
 * run kept between calls. Text deltas go out at once and are also gathered, a flow output is only
 * stored, and the closing event picks between the two for its last chunk. Lines must therefore
 * come in the worker's order. Where an account is set, memory is charged before the kept text
 * changes, so a line answered with `later` can be handed in again without its text counting twice.
 */
#include "rest_api/stream_producer.h"

#include "json/strict_json.h"
#include "worker/worker_lines.h"

namespace zolta::rest_api {

namespace {

// A missing member and one of another type give the same empty result, so callers need a single
// fallback for both.
std::optional<std::string> string_member(nlohmann::json const& object, char const* key)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

}

bool contains_pipe(std::string_view text)
{
    return text.find('|') != std::string_view::npos;
}

std::string response_format_of(std::optional<nlohmann::json> const& inputs)
{
    if (!inputs || !inputs->is_object())
        return "text";
    return string_member(*inputs, "response_format").value_or("text");
}

StreamProducer::StreamProducer(std::string run_id, std::string response_format)
    : m_chunk_id(std::move(run_id))
    , m_response_format(std::move(response_format))
{
}

std::string StreamProducer::chunk_frame(nlohmann::json delta, nlohmann::json finish_reason, nlohmann::json extra) const
{
    nlohmann::json choice = { { "delta", std::move(delta) }, { "finish_reason", std::move(finish_reason) }, { "index", 0 } };
    nlohmann::json chunk = { { "choices", nlohmann::json::array({ std::move(choice) }) }, { "id", m_chunk_id },
        { "object", "chat.completion.chunk" } };
    // Extra members land at the top level of the chunk, beside `choices`, and would replace a
    // member of the same name.
    for (auto& [key, value] : extra.items())
        chunk[key] = value;
    return "data: " + json::dump_json(chunk) + "\n\n";
}

std::string StreamProducer::error_frame(std::string const& message)
{
    nlohmann::json error = { { "error", { { "message", message } } } };
    return "data: " + json::dump_json(error) + "\n\ndata: [DONE]\n\n";
}

Room StreamProducer::keep(std::size_t bytes, RoomWait wait)
{
    // Without an account nothing is metered and each request counts as granted.
    if (!m_account || bytes == 0)
        return Room::Granted;
    return m_account->take(bytes, wait);
}

StreamProducer::Step StreamProducer::not_kept(Room room)
{
    // Only a refusal for now leaves the stream open; any other ungranted result ends it with an
    // error frame.
    if (room == Room::NotNow)
        return { .frame = std::nullopt, .finished = false, .later = true };
    return { error_frame(unreadable_run_output(room_refusal(room))), true };
}

StreamProducer::Step StreamProducer::handle_line(std::string_view line, RoomWait wait)
{
    auto event = parse_worker_json(line);
    // Only a line past the allowed room ends the run. Other unreadable lines, and JSON that is no
    // object, are skipped by the next test.
    if (!event && is_past_worker_room(event.error()))
        return { error_frame(unreadable_run_output(event.error())), true };
    if (!event || !event->is_object())
        return {};
    auto type = string_member(*event, "type");
    if (!type)
        return {};

    // Chunks after this event carry the worker's run id in place of the one given to the
    // constructor.
    if (*type == "flow_start") {
        if (auto run_id = string_member(*event, "run_id"))
            m_chunk_id = std::move(*run_id);
        return {};
    }
    if (*type == "text_delta") {
        auto delta = string_member(*event, "delta").value_or("");
        if (delta.empty())
            return {};
        // The room first: a line that must be handled again where it may wait has changed nothing.
        if (auto const needed = m_accumulated.size() + delta.size(); needed > m_accumulated.capacity()) {
            // Capacity at least doubles, so many small deltas cause few reallocations and few
            // charges. With a capacity of 1000, 990 bytes held and a delta of 20, `needed` is
            // 1010, `room` becomes 2000 and the 1000 bytes of growth are charged.
            auto const room = std::max(needed, 2 * m_accumulated.capacity());
            if (auto const kept = keep(room - m_accumulated.capacity(), wait); !granted(kept))
                return not_kept(kept);
            m_accumulated.reserve(room);
        }
        m_accumulated += delta;
        return { chunk_frame({ { "content", delta } }, nullptr, nlohmann::json::object()), false };
    }
    if (*type == "flow_output") {
        auto output = event->find("output");
        if (output == event->end())
            return {};
        auto response = output->is_object() ? string_member(*output, "response") : std::nullopt;
        if (response) {
            // The new output is charged before the old one is given back, so both count for a
            // moment; if the charge is not granted, the earlier output and its charge stay as they
            // were.
            if (auto const kept = keep(response->capacity(), wait); !granted(kept))
                return not_kept(kept);
        }
        if (m_account && m_final_output)
            m_account->give_back(m_final_output->capacity());
        // An output without a string `response` clears what an earlier event stored, and the
        // closing chunk then has no `x_formatted`.
        m_final_output = std::move(response);
        return {};
    }
    if (*type == "flow_done") {
        auto success = event->find("success");
        // A `success` that is missing or not a boolean counts as failure, the same as false.
        if (success == event->end() || !success->is_boolean() || !success->get<bool>())
            return { error_frame(string_member(*event, "error").value_or("flow failed")), true };
        nlohmann::json extra = nlohmann::json::object();
        if (m_final_output) {
            // The streamed text wins only when it has a pipe and the final output has none. With a
            // final output of `Done` and streamed text `| a | b |`, the client gets the streamed
            // text as `x_formatted`.
            bool const use_accumulated = !contains_pipe(*m_final_output) && contains_pipe(m_accumulated);
            extra["x_formatted"] = use_accumulated ? m_accumulated : *m_final_output;
            extra["x_format"] = m_response_format;
        }
        return { chunk_frame(nlohmann::json::object(), "stop", std::move(extra)) + "data: [DONE]\n\n", true };
    }
    if (*type == "error")
        return { error_frame(string_member(*event, "error").value_or("unknown error")), true };
    return {};
}

}
