// Streamed chat completions: POST /v1/chat/completions with "stream": true.
//
// The reply is text/event-stream: one "data: {chunk}" frame for the role, one per piece of the answer (each
// piece ends after a space, so the pieces join to the whole answer), one with "finish_reason": "stop", then
// "data: [DONE]". The "#standin:" words of the last message script it (stream_script.h):
//   status, body        refuse the request with that status and body instead of streaming
//   head_delay_ms       wait before even the head of the reply goes out (a client that leaves is noticed)
//   delay_ms            wait before the reply's first frame, its head already sent
//   event_delay_ms      wait between two frames (a client that leaves is noticed while waiting)
//   end_delay_ms        wait after [DONE] before the reply ends
//   chunk_bytes         write the frames in pieces of that many bytes (mid-line, mid-character)
//   crlf                end the lines with CRLF
//   fail=TEXT           send an error frame {"error": {"message": TEXT, "type": "server_error"}} and [DONE]
//                       in place of the finish
//   end_after=N         end the reply cleanly after N frames, without the finish or [DONE]
//   abort_after=N       break the connection off after N frames
//   hang_after=N        say nothing more after N frames until the client leaves or the stand-in stops
//   stamp               each chunk carries "x_sent_ns", the monotonic clock when it was written (benchmarks)

#include "chat_stream.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client_watch.h"
#include "http_replies.h"
#include "stream_script.h"

namespace standin {

namespace {

// How often a wait looks at the client's socket to notice that it went away.
constexpr std::chrono::milliseconds CHAT_CLIENT_CHECK_INTERVAL { 20 };

// The answer cut after each space, so that the pieces join to the whole text.
std::vector<std::string> answer_pieces(std::string const& answer)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < answer.size()) {
        std::size_t const space = answer.find(' ', start);
        std::size_t const end = space == std::string::npos ? answer.size() : space + 1;
        pieces.push_back(answer.substr(start, end - start));
        start = end;
    }
    return pieces;
}

// The chunk objects of the stream, in order.
std::vector<nlohmann::json> chunk_objects(nlohmann::json const& completion, std::string const& answer, bool with_finish)
{
    auto chunk_of = [&](nlohmann::json delta, nlohmann::json finish_reason) {
        return nlohmann::json {
            { "id", completion.value("id", "") },
            { "object", "chat.completion.chunk" },
            { "created", completion.value("created", 0) },
            { "model", completion.value("model", "") },
            { "choices", nlohmann::json::array({ { { "index", 0 }, { "delta", std::move(delta) }, { "finish_reason", std::move(finish_reason) } } }) },
        };
    };
    std::vector<nlohmann::json> chunks;
    chunks.push_back(chunk_of({ { "role", "assistant" }, { "content", "" } }, nullptr));
    for (auto const& piece : answer_pieces(answer))
        chunks.push_back(chunk_of({ { "content", piece } }, nullptr));
    if (with_finish)
        chunks.push_back(chunk_of(nlohmann::json::object(), "stop"));
    return chunks;
}

// The frame of one event, written when it is sent: a stamped chunk carries the monotonic clock's reading (in
// nanoseconds, the same clock in every process of the machine) as "x_sent_ns", so a reader can tell how long
// the chunk took to reach it.
std::string frame_of(nlohmann::json event, bool stamp)
{
    if (event.is_null())
        return "data: [DONE]\n\n";
    if (stamp && event.contains("choices"))
        event["x_sent_ns"] = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    return "data: " + json_text(event) + "\n\n";
}

std::string with_line_ends(std::string frame, bool crlf)
{
    if (!crlf)
        return frame;
    std::string converted;
    for (char character : frame) {
        if (character == '\n')
            converted += '\r';
        converted += character;
    }
    return converted;
}

// Waits `duration` in short steps; false as soon as the stand-in stops or `client_gone` tells that the client
// has left.
template <typename ClientGone>
bool wait_while_client_stays(RunControl& control, std::chrono::milliseconds duration, ClientGone const& client_gone)
{
    auto const deadline = std::chrono::steady_clock::now() + duration;
    while (true) {
        auto const now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return true;
        auto const remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (control.wait(std::min(remaining, CHAT_CLIENT_CHECK_INTERVAL)) != RunControl::WaitResult::Elapsed)
            return false;
        if (client_gone())
            return false;
    }
}

// Holds the head of the answer back for `duration`; false when the client left or the stand-in stopped first.
bool wait_before_head(httplib::Request const& request, RunControl& control, std::chrono::milliseconds duration)
{
    ClientWatch const watch(request);
    return wait_while_client_stays(control, duration, [&watch] { return watch.client_gone(); });
}

class SseWriter {
public:
    SseWriter(httplib::DataSink& sink, StreamScript const& script, RunControl& control)
        : m_sink(sink)
        , m_script(script)
        , m_control(control)
    {
    }

    bool write(std::string_view bytes)
    {
        std::size_t const piece = m_script.chunk_bytes == 0 ? bytes.size() : m_script.chunk_bytes;
        while (!bytes.empty()) {
            std::size_t const length = std::min(piece, bytes.size());
            if (!m_sink.write(bytes.data(), length)) {
                m_client_gone = true;
                return false;
            }
            bytes.remove_prefix(length);
        }
        return true;
    }

    // Waits unless the client leaves or the stand-in stops first; answers false then.
    bool wait(std::chrono::milliseconds duration)
    {
        return wait_while_client_stays(m_control, duration, [this] {
            if (m_sink.is_writable())
                return false;
            m_client_gone = true;
            return true;
        });
    }

    bool client_gone() const { return m_client_gone; }

private:
    httplib::DataSink& m_sink;
    StreamScript const& m_script;
    RunControl& m_control;
    bool m_client_gone { false };
};

}

bool asks_for_chat_stream(nlohmann::json const& body)
{
    auto stream = body.find("stream");
    return stream != body.end() && stream->is_boolean() && stream->get<bool>();
}

void reply_chat_stream(httplib::Request const& request, httplib::Response& response, StandinState& state,
    nlohmann::json const& completion, nlohmann::json const& script_markers)
{
    StreamScript const script = script_from_json(script_markers);
    if (auto refusal = refusal_of(script)) {
        reply_refusal(response, *refusal);
        return;
    }
    std::string const id = completion.value("id", "");
    auto control = state.begin_run(id, completion.value("model", ""), "chat", RunListing::Hidden);
    if (!control) {
        reply_json(response, 409, { { "detail", "A chat stream of that id is running" } });
        return;
    }
    if (script.head_delay.count() > 0 && !wait_before_head(request, *control, script.head_delay)) {
        // Nobody reads an answer now; the connection closes.
        state.finish_run(id, RunStatus::Stopped);
        response.set_header("Connection", "close");
        return;
    }
    std::string answer;
    if (auto const& choices = completion["choices"]; choices.is_array() && !choices.empty())
        answer = choices[0]["message"].value("content", "");
    // The events in order; null stands for the closing [DONE].
    std::vector<nlohmann::json> events = chunk_objects(completion, answer, !script.fail);
    if (script.fail)
        events.push_back({ { "error", { { "message", *script.fail }, { "type", "server_error" } } } });
    events.emplace_back(nullptr);
    auto const stamp_marker = script_markers.is_object() ? script_markers.find("stamp") : script_markers.end();
    bool const stamp = stamp_marker != script_markers.end() && stamp_marker->is_boolean() && stamp_marker->get<bool>();

    response.status = 200;
    response.set_header("Cache-Control", "no-cache");
    response.set_chunked_content_provider("text/event-stream",
        [&state, script, control, id, events = std::move(events), stamp](std::size_t, httplib::DataSink& sink) {
            SseWriter writer(sink, script, *control);
            auto end_as = [&](RunStatus status, bool keep_connection) {
                state.finish_run(id, status);
                if (keep_connection)
                    sink.done();
                return keep_connection;
            };
            if (script.delay.count() > 0 && !writer.wait(script.delay))
                return end_as(RunStatus::Stopped, false);
            for (std::size_t index = 0; index < events.size(); ++index) {
                if (index > 0 && script.event_delay.count() > 0 && !writer.wait(script.event_delay))
                    return end_as(RunStatus::Stopped, false);
                if (!writer.write(with_line_ends(frame_of(events[index], stamp), script.crlf)))
                    return end_as(RunStatus::Stopped, false);
                std::size_t const sent = index + 1;
                if (script.end_after && sent >= *script.end_after)
                    return end_as(RunStatus::Error, true);
                if (script.abort_after && sent >= *script.abort_after)
                    return end_as(RunStatus::Error, false);
                if (script.hang_after && sent >= *script.hang_after) {
                    while (writer.wait(std::chrono::hours(1))) {
                    }
                    return end_as(RunStatus::Stopped, false);
                }
            }
            if (script.end_delay.count() > 0 && !writer.wait(script.end_delay))
                return end_as(RunStatus::Stopped, false);
            return end_as(script.fail ? RunStatus::Error : RunStatus::Done, true);
        });
}

}
