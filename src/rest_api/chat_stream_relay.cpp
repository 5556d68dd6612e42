#include "rest_api/chat_stream_relay.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/either_stop.h"
#include "core/runtime.h"
#include "core/text.h"
#include "json/strict_json.h"
#include "net/http_client.h"
#include "net/http_status.h"
#include "net/sse_reader.h"
#include "rest_api/chat_chunks.h"
#include "rest_api/frame_relay.h"
#include "rest_api/rest_replies.h"
#include "rest_api/worker_relay.h"
#include "state/worker_state.h"
#include "worker/worker_calls_stop.h"

namespace zolta::rest_api {

namespace {

// Frames that may wait for the client's stream to begin.
constexpr std::size_t CHAT_STREAM_WAITING_FRAMES = 64;

constexpr std::string_view NOT_A_COMPLETION_MESSAGE = "The worker's answer holds no chat completion";

// What the handler answers: a whole reply, or the stream with the worker's flow header.
struct Decision {
    std::optional<HttpResponse> reply;
    std::optional<std::string> flow;
};

struct RequestStop {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
};

// One streamed chat completion, shared by the handler, the task that reads the worker and the reply body.
struct ChatStreamSession {
    FrameRelay frames { CHAT_STREAM_WAITING_FRAMES };
    // Ends the worker request: requested when the client leaves (its own stop, or its stream failing), the reply
    // is dropped unsent or the runtime stops. A stream served to its end does not request it: the worker's reply
    // then ends by itself and leaves its connection open for the next request.
    std::stop_source relay_stop;
    // The client's own stop, passed on to relay_stop for as long as the session lives (declared after it, so
    // that it goes first).
    std::optional<std::stop_callback<RequestStop>> on_client_gone;

    std::mutex mutex;
    std::condition_variable decided_signal;
    bool decided { false };
    Decision decision;

    void decide(Decision made)
    {
        std::lock_guard lock(mutex);
        if (decided)
            return;
        decided = true;
        decision = std::move(made);
        decided_signal.notify_all();
    }

    Decision wait_for_decision()
    {
        std::unique_lock lock(mutex);
        decided_signal.wait(lock, [&] { return decided; });
        return std::move(decision);
    }
};

// Ends the relay once the reply body (or the reply that never got to send it) is gone.
struct ChatStreamReceiver {
    std::shared_ptr<ChatStreamSession> session;
    ~ChatStreamReceiver()
    {
        // Once the sender has finished, the worker's reply ends by itself and its connection stays open.
        if (!session->frames.has_finished())
            session->relay_stop.request_stop();
        session->frames.close();
    }
};

bool is_event_stream(std::vector<HttpHeader> const& headers)
{
    for (auto const& header : headers) {
        if (equals_ignoring_ascii_case(header.name, "content-type"))
            return ascii_lowercase(trim(std::string_view(header.value).substr(0, header.value.find(';')))) == "text/event-stream";
    }
    return false;
}

std::string requested_model(nlohmann::json const& body)
{
    auto model = body.find("model");
    return model != body.end() && model->is_string() ? model->get<std::string>() : std::string();
}

// The worker's own words when its JSON names an error, else the general refusal.
std::string not_a_completion_message(nlohmann::json const& answer)
{
    if (!answer.is_object())
        return std::string(NOT_A_COMPLETION_MESSAGE);
    auto error = answer.find("error");
    if (error == answer.end())
        return std::string(NOT_A_COMPLETION_MESSAGE);
    if (error->is_string())
        return error->get<std::string>();
    if (error->is_object()) {
        auto message = error->find("message");
        if (message != error->end() && message->is_string())
            return message->get<std::string>();
    }
    return std::string(NOT_A_COMPLETION_MESSAGE);
}

// Reads the worker's reply and hands its frames to the relay. Always decides an answer and finishes the relay
// before it returns, so neither the handler nor the reply body can wait for ever.
void produce_chat_stream(std::shared_ptr<ChatStreamSession> const& session, RestContext context,
    nlohmann::json const& body, ChatChunkStream chunks, std::stop_token runtime_stop)
{
    struct Closer {
        ChatStreamSession& session;
        ~Closer()
        {
            session.decide({ rest_error(500, "The chat stream ended before it was answered"), std::nullopt });
            session.frames.finish();
        }
    } closer { *session };

    std::stop_callback on_shutdown(runtime_stop, [&session] { session->relay_stop.request_stop(); });
    // Quitting ends the relay as much as the client leaving does.
    EitherStop ended(worker_calls_stop(), session->relay_stop.get_token());
    std::stop_token const stop = ended.token();

    auto send_frames = [&](std::vector<std::string>& frames) {
        for (auto& frame : frames) {
            if (!session->frames.send(std::move(frame), stop))
                return false;
        }
        return true;
    };

    bool streaming = false;
    std::string whole_body;
    SseReader reader;
    auto on_head = [&](int status, std::vector<HttpHeader> const& headers) {
        if (is_success_status(status) && is_event_stream(headers)) {
            streaming = true;
            session->decide({ std::nullopt, zolta_flow_header(headers) });
        }
        return ReadControl::Continue;
    };
    auto on_chunk = [&](std::string_view chunk) {
        if (!streaming) {
            whole_body.append(chunk);
            return ReadControl::Continue;
        }
        return reader.feed(chunk, [&](SseEvent const& event) {
            auto step = chunks.relay_event(event.data);
            if (!send_frames(step.frames))
                return ReadControl::Stop;
            if (!step.finished)
                return ReadControl::Continue;
            // The client's stream ends now. Done rather than Stop: the worker's reply ends right after its
            // last event, and a reply read to its end leaves its connection open for the next request.
            session->frames.finish();
            return ReadControl::Done;
        });
    };
    // Nothing reaches the handlers of an exchange whose connection was refused, so a second one starts afresh.
    auto exchange = exchange_with_worker(context, [&](WorkerClient const& client) {
        auto worker_request = client.request(HttpMethod::Post, "/v1/chat/completions");
        worker_request.set_json_body(body);
        EitherStop either(worker_request.stop, stop);
        worker_request.stop = either.token();
        return http_send_streaming(worker_request, on_head, on_chunk);
    });
    if (!exchange)
        return session->decide({ std::move(exchange).error(), std::nullopt });
    auto const& reply = *exchange;

    if (streaming) {
        // A client that left or a shutdown gets nothing more; a worker stream that ended early is closed
        // in a way the client can tell from a whole answer.
        if (!chunks.finished() && !stop.stop_requested()) {
            auto step = chunks.end_of_stream(reply ? std::nullopt : std::optional(reply.error().message));
            send_frames(step.frames);
        }
        return;
    }
    if (!reply)
        return session->decide({ relay_worker_reply(reply), std::nullopt });
    if (!reply->is_success())
        return session->decide({ proxy_json_with_flow(*reply), std::nullopt });

    auto answer = json::parse_json(whole_body, json::DuplicateKeys::LastWins);
    if (!answer)
        return session->decide({ rest_error(502, DECODE_FAILURE_MESSAGE), std::nullopt });
    auto frames = chunks.from_completion(*answer);
    if (!frames)
        return session->decide({ rest_error(502, not_a_completion_message(*answer)), std::nullopt });
    session->decide({ std::nullopt, zolta_flow_header(reply->headers) });
    send_frames(*frames);
}

}

net::HttpResponse relay_chat_stream(RestContext& context, net::HttpRequest const& request, nlohmann::json const& body)
{
    auto session = std::make_shared<ChatStreamSession>();
    session->on_client_gone.emplace(request.client_gone, RequestStop { &session->relay_stop });
    context.runtime->spawn_blocking([session, context, body, chunks = ChatChunkStream(requested_model(body))](
                                        std::stop_token stop) mutable {
        produce_chat_stream(session, std::move(context), body, std::move(chunks), std::move(stop));
    });
    auto decision = session->wait_for_decision();
    if (decision.reply)
        return std::move(*decision.reply);

    HttpResponse response;
    response.status = 200;
    response.content_type = "text/event-stream";
    response.headers.emplace_back("Cache-Control", "no-cache");
    response.headers.emplace_back("X-Accel-Buffering", "no");
    if (decision.flow)
        response.headers.emplace_back(std::string(ZOLTA_FLOW_HEADER), std::move(*decision.flow));
    // Built in place: a temporary receiver would end the relay as it goes away.
    auto receiver = std::make_shared<ChatStreamReceiver>(session);
    response.stream = receiver->session->frames.serve(receiver, CHAT_STREAM_KEEP_ALIVE);
    return response;
}

}
