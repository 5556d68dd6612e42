#include "platform/browser_transport.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/text.h"
#include "json/strict_json.h"
#include "net/host_rule.h"
#include "platform/event_feed.h"

namespace zolta::platform {

using Json = nlohmann::json;
using net::HttpRequest;
using net::HttpResponse;

namespace {

// The event bytes that may wait for a slow page before its stream is ended; the page then connects again and
// resumes from the last event it read (EventFeed).
constexpr std::size_t EVENT_STREAM_WAITING_BYTES = 4 * 1024 * 1024;
constexpr auto EVENT_KEEP_ALIVE = std::chrono::seconds(10);
constexpr std::string_view HOST = "127.0.0.1";
// The servers the application runs at once (this one and the REST API), which share its budget of connections.
constexpr std::size_t SERVERS_IN_PROCESS = 2;

using OrderedJson = nlohmann::ordered_json;

// Answers are written in order-keeping form: the envelope as {"ok", "value"} or {"ok", "error"}, and a record
// inside it with its keys in declared order.
HttpResponse bridge_error(int status, std::string_view message)
{
    return HttpResponse::json(status, zolta::json::dump_json(OrderedJson { { "ok", false }, { "error", message } }));
}

HttpResponse bridge_reply(Result<CommandAnswer> const& result)
{
    auto envelope = reply_envelope(result);
    if (envelope.pieces.empty())
        return HttpResponse::json(200, std::move(envelope.text));
    // A shared text goes out from its one copy, between the envelope's own pieces.
    auto response = HttpResponse::json(200, {});
    response.pieces = std::make_shared<net::TextSource>(std::move(envelope.pieces));
    return response;
}

// An event id as a reader gives it back (a reconnecting reader's Last-Event-ID, a fetch of a held payload); text
// that is not one counts as none.
std::optional<std::uint64_t> event_id_of(std::optional<std::string_view> text)
{
    if (!text)
        return std::nullopt;
    std::uint64_t id = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), id);
    if (error != std::errc {} || end != text->data() + text->size())
        return std::nullopt;
    return id;
}

// Every route but the embedded assets lives under this prefix: the bridge's own and the test builds' hooks.
constexpr std::string_view PRIVATE_PREFIX = "/__";
constexpr std::string_view ASSET_PATH = "/__bridge/asset";

// Waits for a bridge reply unless the transport stops first.
class ReplySlot {
public:
    void set(Result<CommandAnswer> result)
    {
        std::lock_guard lock(m_mutex);
        m_result = std::move(result);
        m_ready.notify_all();
    }

    std::optional<Result<CommandAnswer>> wait(std::stop_token const& stop)
    {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, stop, [&] { return m_result.has_value(); });
        return std::move(m_result);
    }

private:
    std::mutex m_mutex;
    std::condition_variable_any m_ready;
    std::optional<Result<CommandAnswer>> m_result;
};

}

struct BrowserTransport::State {
    Bridge& bridge;
    AssetServer const& assets;
    std::string secret;
    // Opens the local-file route only: the page puts it in the addresses of images and videos, which cannot
    // carry a header, so the secret itself never appears in an address.
    std::string asset_key;
    std::uint16_t port { 0 };
    std::stop_source stop;
    // Outlives the server, whose streams hold subscriptions to it.
    std::unique_ptr<EventFeed> feed;
    std::unique_ptr<net::HttpServer> server;
    std::function<std::shared_ptr<void>(std::string_view page)> page_stream {};
    std::function<std::optional<HttpResponse>(HttpRequest const&)> extra_guard {};

    std::string origin() const { return fmt::format("http://{}:{}", HOST, port); }

    bool is_own_origin(std::string_view value) const
    {
        return value == origin() || equals_ignoring_ascii_case(value, fmt::format("http://localhost:{}", port));
    }

    bool carries_secret(HttpRequest const& request) const
    {
        if (auto header = request.header(TOKEN_HEADER))
            return constant_time_equals(*header, secret);
        if (request.path == ASSET_PATH) {
            if (auto key = request.query_value(ASSET_KEY_QUERY))
                return constant_time_equals(*key, asset_key);
        }
        return false;
    }

    std::optional<HttpResponse> guard(HttpRequest const& request, net::BodyAllowance& body) const
    {
        // Only the bridge's posts carry a body: every other route, the page's assets among them, takes none,
        // so no body is read for them at all.
        if (request.method != "POST")
            body.max_bytes = 0;
        if (!net::is_allowed_host(request.header("Host"), net::AllowedHosts { .port = port }))
            return HttpResponse::text(403, "Forbidden: unknown host");
        if (auto value = request.header("Origin"); value && !is_own_origin(*value))
            return HttpResponse::text(403, "Forbidden: foreign origin");
        if (auto site = request.header("Sec-Fetch-Site"); site && *site != "same-origin" && *site != "none")
            return HttpResponse::text(403, "Forbidden: cross-site request");
        // The page and its assets hold nothing secret; the page takes the secret from the printed address.
        if (!request.path.starts_with(PRIVATE_PREFIX))
            return std::nullopt;
        if (!carries_secret(request))
            return HttpResponse::text(401, "Unauthorized: open the address that Zolta printed at start");
        return extra_guard ? extra_guard(request) : std::nullopt;
    }

    Result<CommandAnswer> run(std::string const& name, OrderedJson args, std::stop_token page_gone = {})
    {
        auto slot = std::make_shared<ReplySlot>();
        bridge.invoke(Caller { .gone = std::move(page_gone) }, name, std::move(args),
            [slot](Result<CommandAnswer> result) { slot->set(std::move(result)); });
        auto result = slot->wait(stop.get_token());
        if (!result)
            return fail("The application is stopping");
        return std::move(*result);
    }

    // The body as an object that has a text member `name`, or the answer that refuses it. Text nested past the
    // reader's limit is refused like any text that is not such an object, before anything of it is built; the
    // members are taken out of the answer rather than copied. A body whose values take too much memory, or found
    // none in time, is told so. Members keep the order the page wrote them in (CommandHandler).
    static std::expected<OrderedJson, HttpResponse> body_object(HttpRequest const& request, char const* name,
        std::string_view shape)
    {
        auto body = zolta::json::parse_ordered_request_json(request.body, zolta::json::DuplicateKeys::LastWins);
        if (!body) {
            if (auto status = zolta::json::request_document_status(body.error(), 400); status != 400)
                return std::unexpected(bridge_error(status, body.error()));
        }
        if (!body || !body->is_object())
            return std::unexpected(bridge_error(400, shape));
        auto member = body->find(name);
        if (member == body->end() || !member->is_string())
            return std::unexpected(bridge_error(400, shape));
        return std::move(*body);
    }

    static OrderedJson take_member(OrderedJson& object, char const* name, OrderedJson absent)
    {
        auto member = object.find(name);
        return member == object.end() ? std::move(absent) : std::move(*member);
    }

    HttpResponse invoke(HttpRequest& request)
    {
        auto body = body_object(request, "cmd", "The request body must be {\"cmd\": name, \"args\": {...}}");
        if (!body)
            return std::move(body).error();
        // The document holds what the body said: the body's memory goes back before the command runs, and the
        // arguments move into the call. A large body is thus held once at a time, never twice or three times.
        std::string().swap(request.body);
        auto name = std::move((*body)["cmd"].get_ref<std::string&>());
        return bridge_reply(run(name, take_member(*body, "args", OrderedJson::object()), request.caller_left));
    }

    HttpResponse emit(HttpRequest& request)
    {
        auto body = body_object(request, "event", "The request body must be {\"event\": name, \"payload\": ...}");
        if (!body)
            return std::move(body).error();
        std::string().swap(request.body);
        OrderedJson args = OrderedJson::object();
        args["event"] = take_member(*body, "event", nullptr);
        args["payload"] = take_member(*body, "payload", nullptr);
        return bridge_reply(run("plugin:event|emit", std::move(args)));
    }

    HttpResponse events(HttpRequest const& request)
    {
        auto stream = net::open_stream({ .max_waiting_bytes = EVENT_STREAM_WAITING_BYTES,
            .keep_alive = EVENT_KEEP_ALIVE,
            .keep_alive_bytes = ": keep-alive\n\n",
            .ends_with_client_input = true });
        stream.writer->try_write("retry: 1000\n: connected\n\n");
        // Subscribed before the answer's head goes out, so every event after it reaches the page. A page too slow
        // to keep up loses its stream instead of holding events without bound; its reader connects again with the
        // id of the last event it read and is given what it missed, or told to reload.
        auto const page_id = request.header(PAGE_HEADER).value_or(std::string_view {});
        auto subscription = std::make_shared<EventFeed::Subscription>(feed->subscribe(
            event_id_of(request.header("Last-Event-ID")),
            [writer = stream.writer](std::string_view frame) { return writer->try_write(frame); },
            [writer = stream.writer] { writer->finish(); }, page_id));
        // The page counts as open, for whoever waits for a page to answer, and holds what it took of the
        // application's requests, as long as it lives: a moment past the end of a stream, since a page whose
        // connection dropped connects again at once.
        struct Presence {
            EventHub::Attachment listening;
            std::shared_ptr<void> page;
        };
        feed->keep(*subscription,
            std::make_shared<Presence>(Presence { bridge.events().attach([](BridgeEvent const&) {}),
                page_stream && is_page_name(page_id) ? page_stream(page_id) : nullptr }));
        // Ended once the stream ends, whatever ends it.
        stream.body->keep_until_end(std::move(subscription));

        HttpResponse response;
        response.content_type = "text/event-stream";
        response.with_header("Cache-Control", "no-store");
        response.stream = std::move(stream.body);
        return response;
    }

    // The payload of an event too large for its frame, which the page fetches before it hands the event on.
    HttpResponse event_payload(HttpRequest const& request) const
    {
        auto id = event_id_of(request.query_value("id"));
        if (!id)
            return bridge_error(400, "The query must name an event id");
        auto payload = feed->held_payload(*id, request.header(PAGE_HEADER).value_or(std::string_view {}));
        auto response = payload ? bridge_reply(CommandAnswer(std::move(*payload))) : bridge_reply(fail(payload.error()));
        response.with_header("Cache-Control", "no-store");
        return response;
    }

    // A page that goes says so: what it holds is given back now.
    HttpResponse page_leaving(HttpRequest const& request) const
    {
        feed->page_left(request.header(PAGE_HEADER).value_or(std::string_view {}));
        return HttpResponse::json(200, R"({"ok":true,"value":null})");
    }

    HttpResponse asset_key_reply() const
    {
        auto response = bridge_reply(OrderedJson(asset_key));
        response.with_header("Cache-Control", "no-store");
        return response;
    }

    HttpResponse asset(HttpRequest const& request) const
    {
        auto path = request.query_value("path");
        if (!path)
            return HttpResponse::text(400, "The query must name a path");
        return from_asset(assets.serve_local(*path, request.header("Range")));
    }

    static HttpResponse from_asset(AssetResponse asset)
    {
        HttpResponse response = HttpResponse::text(asset.status, std::move(asset.body), std::move(asset.media_type));
        response.pieces = std::move(asset.pieces);
        for (auto& header : asset.headers)
            response.headers.push_back(std::move(header));
        return response;
    }
};

namespace {

// Headers on every answer: no sniffing, no framing by other pages, no leaking of addresses, no use of the
// resources by other origins.
HttpResponse secured(HttpResponse response)
{
    auto const lacks = [&response](std::string_view name) {
        return std::ranges::none_of(response.headers, [name](auto const& header) { return header.first == name; });
    };
    // Served local files carry their own nosniff already.
    if (lacks("X-Content-Type-Options"))
        response.with_header("X-Content-Type-Options", "nosniff");
    response.with_header("X-Frame-Options", "DENY");
    response.with_header("Cross-Origin-Resource-Policy", "same-origin");
    if (lacks("Referrer-Policy"))
        response.with_header("Referrer-Policy", "no-referrer");
    return response;
}

}

BrowserTransport::BrowserTransport(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

BrowserTransport::~BrowserTransport()
{
    stop();
}

Result<std::unique_ptr<BrowserTransport>> BrowserTransport::start(Bridge& bridge, AssetServer const& assets,
    BrowserTransportOptions options)
{
    auto state = std::shared_ptr<State>(new State { bridge, assets, generate_secret(), generate_secret(), 0, {}, {}, {} });
    State* self = state.get();
    state->feed = std::make_unique<EventFeed>(bridge.events());
    state->page_stream = std::move(options.page_stream);
    state->extra_guard = std::move(options.extra_guard);

    net::HttpRouter router;
    auto route = [&router](std::string method, std::string pattern, std::function<HttpResponse(HttpRequest&)> handler) {
        router.add(std::move(method), std::move(pattern),
            [handler = std::move(handler)](HttpRequest& request) { return secured(handler(request)); });
    };
    route("POST", "/__bridge/invoke", [self](HttpRequest& request) { return self->invoke(request); });
    route("POST", "/__bridge/emit", [self](HttpRequest& request) { return self->emit(request); });
    route("GET", "/__bridge/events", [self](HttpRequest const& request) { return self->events(request); });
    route("GET", "/__bridge/event-payload", [self](HttpRequest const& request) { return self->event_payload(request); });
    route("POST", "/__bridge/page-leaving", [self](HttpRequest const& request) { return self->page_leaving(request); });
    route("GET", std::string(ASSET_PATH), [self](HttpRequest const& request) { return self->asset(request); });
    route("GET", "/__bridge/asset-key", [self](HttpRequest const&) { return self->asset_key_reply(); });
    if (options.extra_routes)
        options.extra_routes(router);
    route("GET", "/{*path}", [self](HttpRequest const& request) {
        return State::from_asset(self->assets.serve_embedded(request.path));
    });

    net::HttpServerOptions server_options;
    server_options.host = std::string(HOST);
    server_options.port = options.port;
    // One page and its requests: two loops serve it at once, and leave the processors to the REST API.
    server_options.io_threads = 2;
    // This server and the REST API share the process's descriptors.
    server_options.max_connections = net::connection_budget(SERVERS_IN_PROCESS);
    if (!options.answer_spool_folder.empty())
        server_options.slow_answer_spool = net::HttpServerOptions::SlowAnswerSpool { .folder = options.answer_spool_folder };
    // The Host and Origin checks need the port before the first request arrives.
    server_options.on_bound = [self](std::uint16_t port) { self->port = port; };
    auto server = TRY(net::HttpServer::start(std::move(server_options), std::move(router),
        [self](HttpRequest const& request, net::BodyAllowance& body) -> std::optional<HttpResponse> {
            auto refusal = self->guard(request, body);
            if (!refusal)
                return std::nullopt;
            return secured(std::move(*refusal));
        }));
    state->server = std::move(server);
    return std::unique_ptr<BrowserTransport>(new BrowserTransport(std::move(state)));
}

std::string BrowserTransport::url() const
{
    return fmt::format("{}/#{}={}", m_state->origin(), TOKEN_FRAGMENT, m_state->secret);
}

std::string BrowserTransport::origin() const
{
    return m_state->origin();
}

std::uint16_t BrowserTransport::port() const
{
    return m_state->port;
}

void BrowserTransport::stop()
{
    if (!m_state)
        return;
    // Calls waiting for a reply give up first, so the server's threads can be joined.
    m_state->stop.request_stop();
    if (m_state->server)
        m_state->server->stop();
    if (m_state->feed)
        m_state->feed->stop();
}

Result<std::uint16_t> ui_port_from_environment()
{
    char const* value = std::getenv("ZOLTA_UI_PORT");
    if (!value || !*value)
        return std::uint16_t { 0 };
    std::string_view text(value);
    unsigned port = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc {} || end != text.data() + text.size() || port > 65535)
        return fail("ZOLTA_UI_PORT must be a port number from 0 to 65535, not \"{}\"", text);
    return static_cast<std::uint16_t>(port);
}

}
