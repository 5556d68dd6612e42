#pragma once

// The frames of a streamed chat completion in the form OpenAI client libraries read: server-sent events
// "data: {chunk}" whose objects are "chat.completion.chunk"s (the first delta carries the role, then content
// deltas, then a chunk with a `finish_reason`), ended by "data: [DONE]". A failure after the first frame is
// one frame {"error": {...}} followed by "data: [DONE]", which those libraries raise as an error.
//
// The gateway makes these frames either from the worker's own stream of chunks, passed on one by one, or from
// a whole chat completion the worker answered as JSON. Either way every chunk carries the same `id`, `model`
// and `created`: those the worker gave first, else an id of our own, the requested model and the current time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zolta::rest_api {

inline constexpr std::string_view SSE_DONE_FRAME = "data: [DONE]\n\n";

// "data: {"error": ...}\n\n": a string is sent as {"message": text, "type": "server_error"}, an object (the
// worker's own error) as it is. The [DONE] frame follows it.
std::string sse_error_frame(nlohmann::json const& error);

class ChatChunkStream {
public:
    // `requested_model` stands in for the model when the worker names none.
    explicit ChatChunkStream(std::string requested_model);

    struct Step {
        std::vector<std::string> frames;
        // The stream is complete (its [DONE] frame is among the frames); nothing more is read.
        bool finished { false };
    };

    // The data of one event of the worker's stream: a chunk to pass on, "[DONE]", or an error object.
    Step relay_event(std::string_view data);

    // The worker's stream ended without its [DONE], cleanly or broken off (`failure` then describes the fault).
    // An answer whose finish was already sent only gets its [DONE]; any other ends with an error frame, since
    // the client could not tell a cut-off answer from a whole one.
    Step end_of_stream(std::optional<std::string> const& failure);

    // All the frames of a whole chat completion, choice by choice; nothing when the value holds no non-empty
    // `choices` list.
    std::optional<std::vector<std::string>> from_completion(nlohmann::json const& completion);

    bool finished() const { return m_finished; }

private:
    void take_identity(nlohmann::json const& source);
    std::string chunk_frame(nlohmann::json chunk) const;
    std::string choice_frame(nlohmann::json delta, nlohmann::json finish_reason, nlohmann::json index) const;
    Step finish_with_error(nlohmann::json const& error);

    std::string m_requested_model;
    bool m_identity_known { false };
    std::string m_id;
    nlohmann::json m_model;
    std::int64_t m_created { 0 };
    bool m_role_sent { false };
    bool m_finish_sent { false };
    bool m_finished { false };
};

}
