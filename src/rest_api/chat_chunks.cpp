/*
 * Turns a worker's chat answer into server-sent event frames, one call at a time, as plain strings
 * that the caller sends in order. A streamed answer goes through relay_event for each event and
 * end_of_stream when the worker stops, while a whole answer goes through from_completion. Both
 * paths first fix the identity, then build their chunks with chunk_frame, which stamps that
 * identity on. Three flags carry what the client has been sent so far (role, finish, end), and
 * they decide which frames still have to be made up.
 */
#include "rest_api/chat_chunks.h"

#include <chrono>

#include "core/crypto.h"
#include "core/text.h"
#include "json/strict_json.h"
#include "rest_api/worker_relay.h"
#include "worker/worker_lines.h"

namespace zolta::rest_api {

namespace {

// Used when the worker's stream ended without a reported fault, so that the client still gets a
// reason.
constexpr std::string_view STREAM_CUT_MESSAGE = "The worker's stream ended before the answer was complete";

std::string data_frame(nlohmann::json const& value)
{
    return "data: " + json::dump_json(value) + "\n\n";
}

nlohmann::json role_delta(std::string role)
{
    return { { "content", "" }, { "role", std::move(role) } };
}

// Looks at the first choice only; a chunk with no choices counts as naming no role, so a role
// chunk then goes out ahead of it.
bool delta_names_role(nlohmann::json const& chunk)
{
    auto choices = chunk.find("choices");
    if (choices == chunk.end() || !choices->is_array() || choices->empty() || !choices->front().is_object())
        return false;
    auto delta = choices->front().find("delta");
    return delta != choices->front().end() && delta->is_object() && delta->contains("role");
}

// Gives every choice the members clients index without checking: its position as `index`, an empty
// `delta` and a null `finish_reason` where the worker left them out. Answers whether a choice finished.
bool complete_choices(nlohmann::json& chunk)
{
    auto choices = chunk.find("choices");
    if (choices == chunk.end() || !choices->is_array()) {
        chunk["choices"] = nlohmann::json::array();
        return false;
    }
    bool finished = false;
    for (std::size_t position = 0; position < choices->size(); ++position) {
        auto& choice = (*choices)[position];
        if (!choice.is_object())
            continue;
        // An index the worker gave is kept, even where it differs from the position.
        if (!choice.contains("index"))
            choice["index"] = position;
        if (!choice.contains("delta"))
            choice["delta"] = nlohmann::json::object();
        if (!choice.contains("finish_reason"))
            choice["finish_reason"] = nullptr;
        finished = finished || !choice["finish_reason"].is_null();
    }
    return finished;
}

}

std::string sse_error_frame(nlohmann::json const& error)
{
    if (error.is_object())
        return data_frame({ { "error", error } });
    // Any other kind of value is sent as its JSON text: 42 becomes the message "42".
    nlohmann::json const message = error.is_string() ? error : nlohmann::json(json::dump_json(error));
    return data_frame({ { "error", { { "message", message }, { "type", "server_error" } } } });
}

ChatChunkStream::ChatChunkStream(std::string requested_model)
    : m_requested_model(std::move(requested_model))
{
}

// Only the first call has an effect, so later chunks cannot change the identity. It has to run
// before chunk_frame, which would otherwise write an empty id, a null model and a time of 0.
void ChatChunkStream::take_identity(nlohmann::json const& source)
{
    if (m_identity_known)
        return;
    m_identity_known = true;
    auto id = source.find("id");
    // An empty id counts as missing, whereas an empty model name below is kept as the worker gave
    // it.
    m_id = id != source.end() && id->is_string() && !id->get_ref<std::string const&>().empty()
        ? id->get<std::string>()
        : "chatcmpl-" + generate_secret();
    auto model = source.find("model");
    m_model = model != source.end() && model->is_string() ? *model : nlohmann::json(m_requested_model);
    auto created = source.find("created");
    if (created != source.end() && created->is_number_integer()) {
        m_created = created->get<std::int64_t>();
    } else {
        auto const now = std::chrono::system_clock::now().time_since_epoch();
        m_created = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    }
}

std::string ChatChunkStream::chunk_frame(nlohmann::json chunk) const
{
    // Overwrites whatever the worker put in these four members; its other members pass through
    // untouched.
    chunk["id"] = m_id;
    chunk["model"] = m_model;
    chunk["created"] = m_created;
    chunk["object"] = "chat.completion.chunk";
    return data_frame(chunk);
}

std::string ChatChunkStream::choice_frame(nlohmann::json delta, nlohmann::json finish_reason, nlohmann::json index) const
{
    nlohmann::json choice = { { "delta", std::move(delta) }, { "finish_reason", std::move(finish_reason) }, { "index", std::move(index) } };
    return chunk_frame({ { "choices", nlohmann::json::array({ std::move(choice) }) } });
}

ChatChunkStream::Step ChatChunkStream::finish_with_error(nlohmann::json const& error)
{
    // From here on relay_event and end_of_stream give no more frames, so [DONE] is not sent twice.
    m_finished = true;
    return { { sse_error_frame(error), std::string(SSE_DONE_FRAME) }, true };
}

ChatChunkStream::Step ChatChunkStream::relay_event(std::string_view data)
{
    if (m_finished)
        return { {}, true };
    if (trim(data) == "[DONE]") {
        // A worker that ends its answer without saying how still gives the client a whole stream.
        take_identity(nlohmann::json::object());
        Step step;
        // A stream holding nothing but [DONE] becomes three frames: the role, a finish of "stop"
        // and [DONE]. After a chunk that finished with "length", only [DONE] is added.
        if (!m_role_sent)
            step.frames.push_back(choice_frame(role_delta("assistant"), nullptr, 0));
        if (!m_finish_sent)
            step.frames.push_back(choice_frame(nlohmann::json::object(), "stop", 0));
        step.frames.emplace_back(SSE_DONE_FRAME);
        step.finished = m_finished = m_role_sent = m_finish_sent = true;
        return step;
    }

    auto parsed = parse_worker_json(data);
    if (!parsed || !parsed->is_object())
        return finish_with_error(std::string(DECODE_FAILURE_MESSAGE));
    // A null `error` member is no failure, and such a chunk is passed on like any other.
    if (auto error = parsed->find("error"); error != parsed->end() && !error->is_null())
        return finish_with_error(*error);

    take_identity(*parsed);
    Step step;
    // The role frame is queued before the worker's chunk, because clients expect the role in the
    // first delta. Only the first chunk is tested; once it has passed, the role counts as sent.
    if (!m_role_sent && !delta_names_role(*parsed))
        step.frames.push_back(choice_frame(role_delta("assistant"), nullptr, 0));
    m_role_sent = true;
    if (complete_choices(*parsed))
        m_finish_sent = true;
    step.frames.push_back(chunk_frame(std::move(*parsed)));
    return step;
}

ChatChunkStream::Step ChatChunkStream::end_of_stream(std::optional<std::string> const& failure)
{
    if (m_finished)
        return { {}, true };
    m_finished = true;
    if (m_finish_sent)
        return { { std::string(SSE_DONE_FRAME) }, true };
    return { { sse_error_frame(failure.value_or(std::string(STREAM_CUT_MESSAGE))), std::string(SSE_DONE_FRAME) }, true };
}

// Refuses before it changes any state, so the caller can still answer with an error status. A
// choice gives up to three frames (role, content, finish): one choice with the text "Hi" makes
// four frames with [DONE], and one with empty or null content makes three.
std::optional<std::vector<std::string>> ChatChunkStream::from_completion(nlohmann::json const& completion)
{
    if (!completion.is_object())
        return std::nullopt;
    auto choices = completion.find("choices");
    if (choices == completion.end() || !choices->is_array() || choices->empty())
        return std::nullopt;

    take_identity(completion);
    std::vector<std::string> frames;
    for (std::size_t position = 0; position < choices->size(); ++position) {
        auto const& choice = (*choices)[position];
        if (!choice.is_object())
            continue;
        nlohmann::json const index = choice.contains("index") ? choice["index"] : nlohmann::json(position);
        nlohmann::json const message = choice.contains("message") && choice["message"].is_object() ? choice["message"] : nlohmann::json::object();
        std::string const role = message.contains("role") && message["role"].is_string() ? message["role"].get<std::string>() : "assistant";
        frames.push_back(choice_frame(role_delta(role), nullptr, index));
        if (auto content = message.find("content"); content != message.end() && content->is_string() && !content->get_ref<std::string const&>().empty())
            frames.push_back(choice_frame({ { "content", *content } }, nullptr, index));
        // A missing or null reason becomes "stop", since a whole answer has no later chunk that
        // could bring one.
        nlohmann::json const finish_reason = choice.contains("finish_reason") && choice["finish_reason"].is_string() ? choice["finish_reason"] : nlohmann::json("stop");
        frames.push_back(choice_frame(nlohmann::json::object(), finish_reason, index));
    }
    frames.emplace_back(SSE_DONE_FRAME);
    m_role_sent = m_finish_sent = m_finished = true;
    return frames;
}

}
