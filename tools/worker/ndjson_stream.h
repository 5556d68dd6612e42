#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "standin_state.h"
#include "stream_script.h"

namespace standin {

// Writes a reply of newline-delimited JSON events into a chunked response, shaped the way the request's
// script says: chunk sizes, CRLF endings, blank lines, a bad line, a last line without its line feed, a
// stream that ends early, breaks off or falls silent. A client that goes away counts as a stop.
class NdjsonStream {
public:
    NdjsonStream(httplib::DataSink& sink, StreamScript const& script, std::shared_ptr<RunControl> control);

    // Writes one event. Answers false once nothing more should be produced: the script ended the stream,
    // the run was stopped, or the client went away.
    bool emit(nlohmann::json const& event);

    // Writes one event even after a stop request (the last words of a run that winds down). Nothing is
    // written once the client is gone or the script has ended the stream.
    bool emit_unconditionally(nlohmann::json const& event);

    // Waits like RunControl::wait, also watching the client. Answers Stopped when the client went away.
    RunControl::WaitResult wait(std::chrono::milliseconds duration, std::string_view awaited_signal = {});

    // Waits like RunControl::wait_for_prefix, also watching the client.
    RunControl::WaitResult wait_for_prefix(std::chrono::milliseconds duration, std::string_view prefix, std::string& taken);

    // Ends the reply and answers what the content provider must return: false drops the connection (a
    // broken-off stream, a client that is gone), true ends the chunked body properly.
    bool finish();

    // Says nothing more until the run is stopped or the client goes away.
    void hang_until_stopped();

    // Called with every event before it is written (the run history records them).
    void set_observer(std::function<void(nlohmann::json const&)> observer) { m_observer = std::move(observer); }

    bool client_gone() const { return m_client_gone; }
    bool stopped() const { return m_client_gone || m_control->stop_requested(); }

private:
    // Runs `wait_once` in short turns until it answers or `duration` ends, noticing a client that went away.
    template<typename WaitOnce>
    RunControl::WaitResult wait_watching_client(std::chrono::milliseconds duration, WaitOnce wait_once);

    bool write_bytes(std::string_view bytes);
    // A line of exactly `bytes` bytes (without its line end): an event whose text pads it, or "x" repeated when
    // that is too short for one.
    bool write_long_line(std::size_t bytes);
    bool write_event(nlohmann::json const& event);

    httplib::DataSink& m_sink;
    StreamScript const& m_script;
    std::shared_ptr<RunControl> m_control;
    std::function<void(nlohmann::json const&)> m_observer;
    std::size_t m_events { 0 };
    std::string m_pending_line_end;
    bool m_ended { false };
    bool m_abort { false };
    bool m_client_gone { false };
};

// Answers with a chunked reply of newline-delimited JSON that `produce` writes once the client reads it.
// A script asking to hang writes nothing at all. `on_finished` runs once the reply is over, with the stream
// (or nothing when the client left before the reply started).
void reply_ndjson(httplib::Response& response, StreamScript script, std::shared_ptr<RunControl> control,
    std::function<void(NdjsonStream&)> produce, std::function<void(NdjsonStream const*)> on_finished);

}
