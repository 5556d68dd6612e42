#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace standin {

// The scripted behaviour of one request, read from markers the test puts in the request body: the object
// "__standin" of a flow, or "#standin:key=value" words inside a prompt (a word without "=value" means true;
// a value is read as JSON when it parses, else as text). Both forms take the same keys; the route files list
// them.
struct StreamScript {
    // Refusal of the whole request.
    std::optional<int> status;
    std::optional<nlohmann::json> body;
    // A refusal announces its whole length, sends this many bytes of its body and drops the connection.
    std::optional<std::size_t> refusal_cut_after;
    std::optional<std::string> refuse;
    std::vector<std::string> folders;
    std::optional<std::string> reason;

    // Time before the answer starts, and between two events of a stream.
    std::chrono::milliseconds delay { 0 };
    // Time before even the head of the answer goes out (where a route supports it).
    std::chrono::milliseconds head_delay { 0 };
    // Time between a stream's last event and the end of its reply (where a route supports it).
    std::chrono::milliseconds end_delay { 0 };
    std::chrono::milliseconds event_delay { 0 };
    // The request is never answered (until the client goes away or the stand-in stops).
    bool hang { false };
    // A flow run stays open after its end, as a worker keeps a finished run of the interface for run-to-here:
    // "run_from:" signals walk its steps again, and "close", "stop" or the client leaving end it.
    bool stay_open { false };

    // Shape of a streamed reply.
    std::size_t chunk_bytes { 0 };
    bool crlf { false };
    bool blank_lines { false };
    std::optional<std::string> bad_line;
    // A line of this many bytes (an event whose text pads it, or as many "x" when that is too short for one)
    // right after the first event, as a worker whose output outgrows what its reader takes.
    std::optional<std::size_t> long_line_bytes;
    bool no_final_newline { false };
    std::optional<std::size_t> end_after;
    std::optional<std::size_t> abort_after;
    std::optional<std::size_t> hang_after;

    // Per-prompt outcomes of image runs.
    std::optional<std::string> fail;
    std::optional<std::string> item_status;
    std::optional<int> error_event;
    // Batch streams: a second completion event after the first, and an error event after the completion.
    bool complete_twice { false };
    // The streamed batch routes answer 404, as on an older worker, while the plain batch route still works.
    bool stream_route_missing { false };
    std::optional<int> error_after_complete;
};

struct Refusal {
    int status { 500 };
    std::string content_type;
    std::string body;
    std::optional<std::size_t> cut_after;
};

// The key/value pairs of the "#standin:" words of a text, as a JSON object.
nlohmann::json markers_of_text(std::string_view text);

// Reads a script object. Keys it does not know, and values of the wrong kind, are ignored.
StreamScript script_from_json(nlohmann::json const& object);

// The refusal the script asks for, if any. `flow_id` fills a review refusal.
std::optional<Refusal> refusal_of(StreamScript const& script, std::string_view flow_id = {});

}
