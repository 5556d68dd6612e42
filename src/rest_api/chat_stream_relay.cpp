#include "rest_api/chat_stream_relay.h"

#include <future>
#include <optional>
#include <vector>

#include "core/either_stop.h"
#include "core/runtime.h"
#include "core/text.h"
#include "json/strict_json.h"
#include "net/async_http_client.h"
#include "net/http_status.h"
#include "net/sse_reader.h"
#include "rest_api/chat_chunks.h"
#include "rest_api/frame_relay.h"
#include "rest_api/rest_replies.h"
#include "state/worker_state.h"
#include "worker/worker_calls_stop.h"
#include "worker/worker_lines.h"

namespace zolta::rest_api {

namespace {

// Frames that may wait for the client's stream to begin.
constexpr std::size_t CHAT_STREAM_WAITING_FRAMES = 64;

constexpr std::string_view NOT_A_COMPLETION_MESSAGE = "The worker's answer holds no chat completion";
constexpr std::string_view UNANSWERED_MESSAGE = "The chat stream ended before it was answered";

struct RequestStop {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
};

bool is_event_stream(std::vector<HttpHeader> const& headers)
{
    for (auto const& header : headers) {
        if (equals_ignoring_ascii_case(header.name, "content-type"))
            return ascii_lowercase(trim(std::string_view(header.value).substr(0, header.value.find(';')))) == "text/event-stream";
    }
    return false;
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

// One streamed chat completion. Its steps run on the loop, from the worker call's completions; the client's
// side reaches it from the server's threads only through the frame relay and the stop.
class ChatStreamRelay final : public std::enable_shared_from_this<ChatStreamRelay> {
public:
    ChatStreamRelay(std::shared_ptr<RestContext> context, RelayLoop loop, std::string model, std::stop_token const& client_gone,
        ChatStreamAnswer answer)
        : m_context(std::move(context))
        , m_loop(std::move(loop))
        , m_chunks(std::move(model))
        , m_answer(std::move(answer))
        , m_on_client_gone(client_gone, RequestStop { &m_relay_stop })
        , m_on_shutdown(m_context->runtime ? m_context->runtime->stop_token() : std::stop_token {}, RequestStop { &m_relay_stop })
        , m_stop(worker_calls_stop(), m_relay_stop.get_token())
    {
    }

    // Always decides an answer and finishes the frames, so that neither the client's request nor its stream
    // waits for ever, whatever ended the relay (the loop's end among them).
    ~ChatStreamRelay()
    {
        decide(rest_error(500, UNANSWERED_MESSAGE));
        m_frames.finish();
    }

    void start(zolta::HttpRequest call)
    {
        call.stop = m_stop.token();
        auto self = shared_from_this();
        m_call = http_stream_async(m_loop.executor, std::move(call),
            HttpStreamHandlers {
                .on_head = [self](int status, std::vector<HttpHeader> const& headers) { return self->on_head(status, headers); },
                .on_chunk = [self](std::string_view chunk) { return self->on_chunk(chunk); },
                .done = [self](HttpResult<zolta::HttpResponse> reply) { self->on_done(std::move(reply)); },
            });
    }

    // The client's stream has ended (or its answer was dropped unsent), from whichever thread.
    void client_left()
    {
        // Once the relay has finished, the worker's reply ends by itself and its connection stays open.
        if (!m_frames.has_finished())
            m_relay_stop.request_stop();
        m_frames.close();
    }

private:
    ReadControl on_head(int status, std::vector<HttpHeader> const& headers)
    {
        m_context->state->note_worker_answered();
        if (is_success_status(status) && is_event_stream(headers)) {
            m_streaming = true;
            decide(stream_answer(zolta_flow_header(headers)));
        }
        return ReadControl::Continue;
    }

    ReadControl on_chunk(std::string_view chunk)
    {
        if (!m_streaming) {
            m_whole_body.append(chunk);
            return ReadControl::Continue;
        }
        auto const control = m_reader.feed(chunk, [this](SseEvent const& event) {
            auto step = m_chunks.relay_event(event.data);
            if (!send_frames(step.frames))
                return ReadControl::Stop;
            if (!step.finished)
                return ReadControl::Continue;
            // The client's stream ends now. Done rather than Stop: the worker's reply ends right after its last
            // event, and a reply read to its end leaves its connection open for the next request.
            m_frames.finish();
            return ReadControl::Done;
        });
        if (control == ReadControl::Continue && m_call)
            pace_call(m_frames, m_call, m_loop);
        return control;
    }

    void on_done(HttpResult<zolta::HttpResponse> reply)
    {
        auto const ended = std::exchange(m_call, nullptr);
        // Nothing reached the worker (it ended or moved since it last answered): the worker is checked, which
        // starts it again, and the request goes once more.
        if (!reply && reply.error().never_sent && !m_retried) {
            if (auto unsent = ended->take_unsent_request()) {
                m_retried = true;
                return recheck_worker_then(m_context, m_loop, std::move(*unsent), std::string(CHAT_COMPLETIONS_PATH),
                    [self = shared_from_this()](std::expected<zolta::HttpRequest, net::HttpResponse> again) {
                        if (!again)
                            return self->decide(std::move(again).error());
                        self->start(std::move(*again));
                    });
            }
        }
        note_worker_reply(*m_context->state, reply);

        if (m_streaming) {
            // A client that left or a shutdown gets nothing more; a worker stream that ended early is closed in
            // a way the client can tell from a whole answer.
            if (!m_chunks.finished() && !m_stop.token().stop_requested()) {
                auto step = m_chunks.end_of_stream(reply ? std::nullopt : std::optional(reply.error().message));
                send_frames(step.frames);
            }
            return m_frames.finish();
        }
        if (!reply)
            return decide(relay_worker_reply(reply));
        if (!reply->is_success())
            return decide(proxy_json_with_flow(*reply));

        auto answer = parse_worker_json(m_whole_body);
        std::string().swap(m_whole_body);
        if (!answer)
            return decide(rest_error(502, DECODE_FAILURE_MESSAGE));
        auto frames = m_chunks.from_completion(*answer);
        if (!frames)
            return decide(rest_error(502, not_a_completion_message(*answer)));
        send_frames(*frames);
        m_frames.finish();
        decide(stream_answer(zolta_flow_header(reply->headers)));
    }

    bool send_frames(std::vector<std::string>& frames)
    {
        for (auto& frame : frames) {
            if (!m_frames.send(std::move(frame)))
                return false;
        }
        return true;
    }

    net::HttpResponse stream_answer(std::optional<std::string> flow);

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
    ChatChunkStream m_chunks;
    ChatStreamAnswer m_answer;
    FrameRelay m_frames { CHAT_STREAM_WAITING_FRAMES };
    SseReader m_reader;
    // Ends the worker request: requested when the client leaves (its own stop, or its stream ending unfinished)
    // or the runtime stops. A stream served to its end does not request it: the worker's reply then ends by
    // itself and leaves its connection open for the next request.
    std::stop_source m_relay_stop;
    std::stop_callback<RequestStop> m_on_client_gone;
    std::stop_callback<RequestStop> m_on_shutdown;
    // Quitting ends the relay as much as the client leaving does.
    EitherStop m_stop;
    std::shared_ptr<HttpStreamCall> m_call;
    bool m_streaming { false };
    bool m_retried { false };
    // A reply that is no event stream, read whole.
    std::string m_whole_body;
};

// Ends the relay once the reply body (or the reply that never got to send it) is gone.
struct ChatStreamReceiver {
    std::shared_ptr<ChatStreamRelay> relay;
    ~ChatStreamReceiver() { relay->client_left(); }
};

net::HttpResponse ChatStreamRelay::stream_answer(std::optional<std::string> flow)
{
    // Built in place: a temporary receiver would end the relay as it goes away.
    auto response = event_stream_answer(m_frames, std::make_shared<ChatStreamReceiver>(shared_from_this()),
        CHAT_STREAM_KEEP_ALIVE);
    if (flow)
        response.headers.emplace_back(std::string(ZOLTA_FLOW_HEADER), std::move(*flow));
    return response;
}

}

std::string requested_model(nlohmann::json const& body)
{
    auto model = body.find("model");
    return model != body.end() && model->is_string() ? model->get<std::string>() : std::string();
}

void start_chat_stream(std::shared_ptr<RestContext> context, RelayLoop loop, zolta::HttpRequest call, std::string model,
    std::stop_token const& client_gone, ChatStreamAnswer answer)
{
    auto relay = std::make_shared<ChatStreamRelay>(std::move(context), std::move(loop), std::move(model), client_gone,
        std::move(answer));
    relay->start(std::move(call));
}

net::HttpResponse relay_chat_stream(RestContext& context, net::HttpRequest const& request, nlohmann::json const& body)
{
    auto answered = std::make_shared<std::promise<net::HttpResponse>>();
    auto answer = answered->get_future();
    auto call = context.state->worker_client().request(HttpMethod::Post, CHAT_COMPLETIONS_PATH);
    call.set_json_body(body);
    auto loop = runtime_relay_loop(context);
    loop.to_loop([context = std::make_shared<RestContext>(context), loop, call = std::move(call),
                     model = requested_model(body), client_gone = request.client_gone, answered]() mutable {
        start_chat_stream(std::move(context), std::move(loop), std::move(call), std::move(model), client_gone,
            [answered](net::HttpResponse response) { answered->set_value(std::move(response)); });
    });
    return answer.get();
}

}
