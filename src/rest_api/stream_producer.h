#pragma once

// Turns the worker's event lines of a streamed flow run into server-sent-event frames shaped like the chunks
// of a streamed chat completion: one frame per piece of text as it arrives, then a closing chunk with the
// final, formatted output and "data: [DONE]", or an error frame.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/document_memory.h"

namespace zolta::rest_api {

bool contains_pipe(std::string_view text);

// The `response_format` member of the run's inputs when they are an object and it is a string, else "text".
std::string response_format_of(std::optional<nlohmann::json> const& inputs);

class StreamProducer {
public:
    StreamProducer(std::string run_id, std::string response_format);

    struct Step {
        // The frame to send, if the line produced one.
        std::optional<std::string> frame;
        // The run has ended (closing or error frame); no later line is read.
        bool finished { false };
        // Nothing was done: what the line adds to what is kept needs room that is not free at once, and the line
        // was handled where nothing may wait. It is to be handled again where it may.
        bool later { false };
    };

    // What the producer keeps while the run lasts (the text so far, the final output) is charged to `account`, an
    // account of the run's (of the same caller as the account its lines are read on).
    void keep_on(DocumentMemory* account) { m_account = account; }

    // Handles one trimmed, non-empty event line; `wait` says whether what it keeps of it may wait for room. A line
    // past the room of the worker's JSON ends the stream with an error frame, as the run's output could not be read.
    Step handle_line(std::string_view line, RoomWait wait = RoomWait::AsLongAsTheCall);

    // The frame that ends a stream with an error: the error object, then "data: [DONE]".
    static std::string error_frame(std::string const& message);

private:
    std::string chunk_frame(nlohmann::json delta, nlohmann::json finish_reason, nlohmann::json extra) const;
    // Charges `bytes` more that the producer keeps, as `wait` says.
    Room keep(std::size_t bytes, RoomWait wait);
    // The step for a line whose charge was not granted.
    static Step not_kept(Room room);

    std::string m_chunk_id;
    std::string m_accumulated;
    std::optional<std::string> m_final_output;
    std::string m_response_format;
    DocumentMemory* m_account { nullptr };
};

}
