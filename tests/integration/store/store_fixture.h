#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "store/store_context.h"
#include "support/child_process.h"
#include "support/state_fixture.h"
#include "support/temp_dir.h"
#include "support/timing_slack.h"
#include "worker/worker_process.h"

// The stand-in store server (zolta-store-server of the build tree) as a child process on a free loopback port;
// stopped and reaped when the object goes.
class StandinStoreServer {
public:
    static zolta::Result<std::unique_ptr<StandinStoreServer>> start()
    {
        std::unique_ptr<StandinStoreServer> server(new StandinStoreServer());
        TRY(server->spawn());
        return server;
    }

    ~StandinStoreServer() { m_process.terminate(scaled(std::chrono::seconds(10))); }

    std::string base_url() const { return fmt::format("http://127.0.0.1:{}", m_port); }

    zolta::Result<nlohmann::json> call(zolta::HttpMethod method, std::string const& path,
        std::optional<nlohmann::json> body = std::nullopt) const
    {
        zolta::HttpRequest request;
        request.method = method;
        request.url = base_url() + path;
        request.timeout = EVENT_PATIENCE;
        if (body)
            request.set_json_body(*body);
        auto reply = zolta::http_send(request);
        if (!reply)
            return zolta::fail(reply.error().message);
        if (!reply->is_success())
            return zolta::fail("{} {}", reply->status_text(), reply->body);
        if (reply->body.empty())
            return nlohmann::json(nullptr);
        return nlohmann::json::parse(reply->body, nullptr, false);
    }

    void publish(nlohmann::json const& flow) const { ASSERT_TRUE(call(zolta::HttpMethod::Post, "/__standin/flows", flow)); }
    void script(nlohmann::json const& scripts) const { ASSERT_TRUE(call(zolta::HttpMethod::Post, "/__standin/script", scripts)); }

    nlohmann::json sign(std::string const& payload) const
    {
        return call(zolta::HttpMethod::Post, "/__standin/sign", nlohmann::json { { "payload", payload } }).value_or(nullptr);
    }

    zolta::store::StoreSigningKey signing_key() const
    {
        auto key = call(zolta::HttpMethod::Get, "/__standin/signing-key").value_or(nlohmann::json::object());
        return { key.value("public_key_pem", ""), key.value("key_id", "") };
    }

    std::vector<nlohmann::json> requests_to(std::string const& path) const
    {
        std::vector<nlohmann::json> found;
        for (auto const& request : call(zolta::HttpMethod::Get, "/__standin/requests").value_or(nlohmann::json::array())) {
            if (request.value("path", "") == path)
                found.push_back(request);
        }
        return found;
    }

private:
    StandinStoreServer() = default;

    zolta::Result<void> spawn()
    {
        TRY(m_process.spawn(std::filesystem::path(ZOLTA_BUILD_DIR) / "zolta-store-server",
            { "--parent-pid", std::to_string(::getpid()) }, m_folder / "store-server.log"));
        // The ready line "zolta-store-server listening on http://HOST:PORT".
        m_port = TRY(m_process.read_listening_port("the stand-in store server"));
        return {};
    }

    TempDir m_folder;
    // Declared after the folder, so the process ends before its log is removed.
    ChildProcess m_process;
    std::uint16_t m_port { 0 };
};

// True when a request recorded by the stand-in store server carried no session value. The server's HTTP
// library drops a header whose value is empty while parsing, so an empty Cookie header (what a signed-out
// request sends) and a missing one look the same on that side; the client's header itself is checked in the
// store client's unit tests.
inline bool carries_no_session(nlohmann::json const& recorded)
{
    auto const cookie = recorded.value("cookie", nlohmann::json());
    return cookie.is_null() || cookie == "";
}

// A worker for the store's calls, in this process: the status probe, the run list, flow saving (which writes the
// flow into the flows folder, as the worker does) and validation, each answer scriptable by the test.
class StoreTestWorker {
public:
    struct Reply {
        int status { 200 };
        std::string body;
    };

    explicit StoreTestWorker(std::filesystem::path flows_dir)
        : m_flows_dir(std::move(flows_dir))
    {
        zolta::net::HttpRouter router;
        router.add("GET", "/worker-status", [](zolta::net::HttpRequest const&) {
            return zolta::net::HttpResponse::json(200, R"({"ok":true})");
        });
        router.add("GET", "/runner/runs", [this](zolta::net::HttpRequest const& request) {
            record(request);
            std::lock_guard lock(m_mutex);
            return zolta::net::HttpResponse::json(200, runs.dump());
        });
        router.add("POST", "/runner/flows/{slug}", [this](zolta::net::HttpRequest const& request) {
            record(request);
            std::lock_guard lock(m_mutex);
            if (save_reply.status < 200 || save_reply.status > 299)
                return zolta::net::HttpResponse::text(save_reply.status, save_reply.body);
            auto body = nlohmann::json::parse(request.body, nullptr, false);
            auto const target = m_flows_dir / (std::string(request.path_param("slug")) + ".json");
            (void)zolta::write_file_in_place(target, body["flow"].dump(2));
            return zolta::net::HttpResponse::json(save_reply.status, save_reply.body);
        });
        router.add("POST", "/runner/validate", [this](zolta::net::HttpRequest const& request) {
            record(request);
            std::lock_guard lock(m_mutex);
            return zolta::net::HttpResponse::json(validate_reply.status, validate_reply.body);
        });
        auto started = zolta::net::HttpServer::start({}, std::move(router));
        if (started)
            m_server = std::move(*started);
    }

    ~StoreTestWorker()
    {
        if (m_server)
            m_server->stop();
    }

    std::uint16_t port() const { return m_server ? m_server->port() : 0; }

    std::vector<nlohmann::json> requests_to(std::string const& path)
    {
        std::lock_guard lock(m_mutex);
        std::vector<nlohmann::json> found;
        for (auto const& request : m_requests) {
            if (request["path"] == path)
                found.push_back(request);
        }
        return found;
    }

    void set_runs(nlohmann::json value)
    {
        std::lock_guard lock(m_mutex);
        runs = std::move(value);
    }
    void set_save_reply(Reply reply)
    {
        std::lock_guard lock(m_mutex);
        save_reply = std::move(reply);
    }
    void set_validate_reply(Reply reply)
    {
        std::lock_guard lock(m_mutex);
        validate_reply = std::move(reply);
    }

private:
    void record(zolta::net::HttpRequest const& request)
    {
        auto token = request.header("x-quorvex-worker-token");
        std::lock_guard lock(m_mutex);
        m_requests.push_back({ { "path", request.path }, { "body", request.body },
            { "token", token ? std::string(*token) : std::string() } });
    }

    std::filesystem::path m_flows_dir;
    std::mutex m_mutex;
    nlohmann::json runs = { { "runs", nlohmann::json::array() } };
    Reply save_reply { 200, R"({"warnings":[]})" };
    Reply validate_reply { 200, R"({"warnings":[]})" };
    std::vector<nlohmann::json> m_requests;
    std::unique_ptr<zolta::net::HttpServer> m_server;
};

// The central state in a temporary data folder, the stand-in store as the account server, a test worker, and a
// store context whose background tasks run at once inside the call that starts them.
class StoreFixture : public StateFixture {
protected:
    void SetUp() override
    {
        auto started = StandinStoreServer::start();
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        environment.set("ZOLTA_ACCOUNT_API_URL", server->base_url());
        state = create_state();
        ASSERT_TRUE(state);
        worker = std::make_unique<StoreTestWorker>(state->user_flows_dir());
        ASSERT_NE(worker->port(), 0);
        state->worker_port().store(worker->port());

        context.state = state;
        context.load_session_cookie = [this]() -> zolta::Result<std::optional<std::string>> {
            if (cookie_error)
                return zolta::fail(*cookie_error);
            return session_cookie;
        };
        context.ensure_worker_running = [this] { return zolta::ensure_worker_running(*state); };
        context.emit = [this](std::string event, nlohmann::ordered_json payload) {
            std::lock_guard lock(m_mutex);
            events.push_back({ std::move(event), std::move(payload) });
        };
        context.spawn = [](std::function<void(std::stop_token)> task) { task(std::stop_token {}); };
        context.signing_key = server->signing_key();
        context.diagnostic = [this](std::string_view line) {
            std::lock_guard lock(m_mutex);
            diagnostics.emplace_back(line);
        };
    }

    // A flow published with one version per entry of `versions`, newest first; each version's flow document
    // names the version.
    void publish(std::string const& slug, std::vector<std::string> const& versions, nlohmann::json extra = nlohmann::json::object())
    {
        nlohmann::json published = { { "slug", slug }, { "name", "Flow " + slug }, { "category", "chat" },
            { "updated_at", "2026-01-01T00:00:00Z" } };
        nlohmann::json list = nlohmann::json::array();
        for (auto const& version : versions)
            list.push_back({ { "version", version }, { "published_at", "2026-01-01" }, { "changelog", "notes " + version },
                { "flow", { { "id", slug }, { "version", version }, { "nodes", nlohmann::json::array() } } } });
        published["versions"] = list;
        published.update(extra);
        server->publish(published);
    }

    std::filesystem::path flow_file(std::string const& slug) const { return state->user_flows_dir() / (slug + ".json"); }

    std::vector<std::string> diagnostics_copy()
    {
        std::lock_guard lock(m_mutex);
        return diagnostics;
    }

    std::unique_ptr<StandinStoreServer> server;
    std::shared_ptr<zolta::WorkerState> state;
    std::unique_ptr<StoreTestWorker> worker;
    zolta::store::StoreContext context;
    std::optional<std::string> session_cookie { "zolta_session=s_1" };
    std::optional<std::string> cookie_error;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
    std::vector<std::string> diagnostics;

private:
    std::mutex m_mutex;
};
