#include "rest_api/flow_stream_relay.h"

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/document_memory.h"
#include "core/either_stop.h"
#include "core/runtime.h"
#include "net/async_http_client.h"
#include "net/http_status.h"
#include "rest_api/flow_run_support.h"
#include "rest_api/frame_relay.h"
#include "rest_api/loop_lines.h"
#include "rest_api/rest_replies.h"
#include "worker/worker_calls_stop.h"
#include "worker/worker_lines.h"

namespace zolta::rest_api {

namespace {

// Frames that may wait for the client's stream to begin.
constexpr std::size_t FLOW_STREAM_WAITING_FRAMES = 64;

constexpr std::string_view UNANSWERED_FLOW_MESSAGE = "The flow stream ended before the worker answered";

// One streamed run. Its steps run on the loop, from the worker call's completions; the client's side reaches
// it only through the frame relay.
class FlowStreamRelay final : public std::enable_shared_from_this<FlowStreamRelay> {
public:
    FlowStreamRelay(std::shared_ptr<RestContext> context, RelayLoop loop, std::shared_ptr<DocumentMemory> body_memory,
        StreamProducer producer, FlowStreamAnswer answer)
        : m_context(std::move(context))
        , m_loop(std::move(loop))
        , m_body_memory(std::move(body_memory))
        , m_producer(std::move(producer))
        , m_answer(std::move(answer))
        , m_stop(worker_calls_stop(), m_context->runtime ? m_context->runtime->stop_token() : std::stop_token {})
        , m_room_stop(m_stop.token(), m_client_gone.get_token())
        , m_lines(std::make_shared<LoopLines>(waiting_loop(m_loop, m_context->runtime),
              [this](std::string_view line, RoomWait wait) { return on_line(line, wait); },
              RoomDeadline { .stop = m_room_stop.token() }, &m_run_memory))
    {
        m_run_memory.set_deadline(RoomDeadline { .stop = m_room_stop.token() });
        m_producer.keep_on(&m_run_memory);
    }

    // Always decides an answer and finishes the frames, so that neither the client's request nor its stream
    // waits for ever, whatever ended the relay.
    ~FlowStreamRelay()
    {
        decide(rest_error(500, UNANSWERED_FLOW_MESSAGE));
        m_frames.finish();
    }

    void start(zolta::HttpRequest call)
    {
        call.stop = m_stop.token();
        auto self = shared_from_this();
        m_call = http_stream_async(m_loop.executor, std::move(call),
            HttpStreamHandlers {
                .on_head = [self](int status, std::vector<HttpHeader> const&) { return self->on_head(status); },
                .on_chunk = [self](std::string_view chunk) { return self->on_chunk(chunk); },
                .done = [self](HttpResult<zolta::HttpResponse> reply) {
                    self->m_lines->on_done([self, reply = std::move(reply)]() mutable { self->on_done(std::move(reply)); });
                },
            });
        m_lines->attach(m_call);
    }

    // The client's stream has ended: later frames are dropped at once, and the relay no longer waits for room: a
    // line that waits for it leaves the line at once, and the reading ends there.
    void client_left()
    {
        m_frames.close();
        m_client_gone.request_stop();
    }

private:
    ReadControl on_head(int status)
    {
        // The client lets the run's body go once the answer begins.
        m_body_memory.reset();
        if (is_success_status(status))
            decide(stream_answer());
        return ReadControl::Continue;
    }

    // On the loop, or on the pool for a line that needs room or time there.
    ReadControl on_line(std::string_view line, RoomWait wait)
    {
        auto step = m_producer.handle_line(line, wait);
        if (step.later)
            return ReadControl::Later;
        // A frame the client is gone for is dropped; the run goes on.
        if (step.frame)
            m_frames.send(std::move(*step.frame));
        if (!step.finished)
            return ReadControl::Continue;
        m_frames.finish();
        return ReadControl::Done;
    }

    ReadControl on_chunk(std::string_view chunk)
    {
        return m_lines->on_chunk(chunk, [this](ReadControl control) {
            end_if_refused();
            if (control == ReadControl::Continue && m_call)
                pace_call(m_frames, m_call, m_loop);
        });
    }

    // A line that could not be read ends the client's stream as the run's failure.
    void end_if_refused()
    {
        auto refused = refused_worker_line_reason(m_lines->refusal());
        if (!refused || m_refusal_told)
            return;
        m_refusal_told = true;
        m_frames.send(StreamProducer::error_frame(unreadable_run_output(*refused)));
        m_frames.finish();
    }

    void on_done(HttpResult<zolta::HttpResponse> reply)
    {
        end_if_refused();
        m_call.reset();
        // After an accepted run, a stream that breaks off ends the client's stream silently.
        if (!reply) {
            if (auto failure = run_request_failure(reply.error()))
                decide(rest_error(502, *failure));
        } else if (!reply->is_success()) {
            decide(rest_error(502, worker_refusal_message(reply->body)));
        }
        m_frames.finish();
    }

    net::HttpResponse stream_answer();

    // Answers once. The relay then lets go of the pool's way to the answer owed, which holds the route's
    // long-request slot: from here on the answer's stream holds it, for as long as the client is served.
    void decide(net::HttpResponse response)
    {
        m_loop.to_pool = nullptr;
        if (auto answer = std::exchange(m_answer, nullptr))
            answer(std::move(response));
    }

    std::shared_ptr<RestContext> m_context;
    RelayLoop m_loop;
    // What the run's body holds until the worker has it, and what the run keeps of its text while it lasts.
    std::shared_ptr<DocumentMemory> m_body_memory;
    DocumentMemory m_run_memory;
    StreamProducer m_producer;
    FlowStreamAnswer m_answer;
    FrameRelay m_frames { FLOW_STREAM_WAITING_FRAMES };
    // Quitting (the worker calls' stop, or the runtime's) ends the run's request; the client leaving does not.
    EitherStop m_stop;
    // Either ends a wait for room: nobody waits for a frame any more once the client has gone.
    std::stop_source m_client_gone;
    EitherStop m_room_stop;
    // The worker's lines, read on the loop and, where they need room or time, on the runtime's threads.
    std::shared_ptr<LoopLines> m_lines;
    bool m_refusal_told { false };
    std::shared_ptr<HttpStreamCall> m_call;
};

// Closes the relay once the reply body (or the reply that never got to send it) is gone, so that the run's
// later frames are dropped at once instead of waiting for room.
struct FlowStreamReceiver {
    std::shared_ptr<FlowStreamRelay> relay;
    ~FlowStreamReceiver() { relay->client_left(); }
};

net::HttpResponse FlowStreamRelay::stream_answer()
{
    // Built in place: a temporary receiver would close the relay as it goes away.
    return event_stream_answer(m_frames, std::make_shared<FlowStreamReceiver>(shared_from_this()));
}

}

void start_flow_stream(std::shared_ptr<RestContext> context, RelayLoop loop, zolta::HttpRequest call,
    std::shared_ptr<DocumentMemory> body_memory, StreamProducer producer, FlowStreamAnswer answer)
{
    auto relay = std::make_shared<FlowStreamRelay>(std::move(context), std::move(loop), std::move(body_memory),
        std::move(producer), std::move(answer));
    relay->start(std::move(call));
}

}
