#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "net/http_server.h"
#include "platform/asset_server.h"
#include "platform/bridge.h"

namespace zolta::platform {

struct BrowserTransportOptions {
    std::uint16_t port { 0 }; // 0: a free port the system chooses
    // Adds routes behind the same checks (test builds add their hooks here).
    std::function<void(net::HttpRouter&)> extra_routes;
    // A check of its own after the transport's, for every request that passed them (test builds refuse a request
    // sent again here): an answer refuses the request.
    std::function<std::optional<net::HttpResponse>(net::HttpRequest const&)> extra_guard;
    // Told of each event stream a page opens, with the name the page gives itself in the header PAGE_HEADER;
    // what it answers is held as long as the page lives (EventFeed): while one of its streams is open and for a
    // grace after the last one ends, however it ends, or until the page says it leaves.
    std::function<std::shared_ptr<void>(std::string_view page)> page_stream;
    // Where a large answer that the page reads slowly waits instead of memory (HttpServerOptions::SlowAnswerSpool);
    // empty: it waits in memory, under the process's bound over what waits for readers all the same.
    std::filesystem::path answer_spool_folder;
};

// The bridge over loopback HTTP, so the interface runs in an ordinary browser: the page and its assets, the
// command endpoint, the event stream (server-sent events) and the emit endpoint on 127.0.0.1.
//
// The page and its embedded assets are served to anyone who may reach the server. Every other route (those
// under "/__") requires the per-launch secret in the header "x-zolta-bridge-token". The secret reaches the
// page in the fragment of url(), which a browser never sends to any server; the page keeps it and adds the
// header to each of its calls. No cookie is ever set: a browser sends a cookie of 127.0.0.1 to every port of
// that host, so any local server could collect it. The local-file route also takes, as the query parameter
// "key", a second secret that opens only that route (the page asks for it with the header), because images and
// videos load their addresses without headers. Requests whose Host is not this server's loopback address,
// whose Origin is another origin, or that a browser marks as coming from another site are refused, and no
// CORS header is ever sent.
//
// A page that goes (its tab closes or reloads) says so with POST /__bridge/page-leaving and the header
// PAGE_HEADER: what it holds is given back at once, rather than after the grace a page whose connection dropped
// is given to come back.
class BrowserTransport {
public:
    static constexpr std::string_view TOKEN_HEADER = "x-zolta-bridge-token";
    static constexpr std::string_view PAGE_HEADER = "x-zolta-page";
    static constexpr std::string_view TOKEN_FRAGMENT = "token";
    static constexpr std::string_view ASSET_KEY_QUERY = "key";

    static Result<std::unique_ptr<BrowserTransport>> start(Bridge& bridge, AssetServer const& assets,
        BrowserTransportOptions options = {});
    ~BrowserTransport();

    BrowserTransport(BrowserTransport const&) = delete;
    BrowserTransport& operator=(BrowserTransport const&) = delete;

    // The address that opens the interface and hands the secret over: http://127.0.0.1:{port}/#token={secret}.
    std::string url() const;
    std::string origin() const;
    std::uint16_t port() const;

    void stop();

    struct State;

private:
    explicit BrowserTransport(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

// Where a browser transport listens, from ZOLTA_UI_PORT (unset or empty: a free port).
Result<std::uint16_t> ui_port_from_environment();

}
