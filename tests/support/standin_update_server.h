#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/result.h"
#include "net/http_client.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/timing_slack.h"

// The stand-in update server (zolta-update-server of the build tree) as a child process on 127.0.0.1 on a free
// port. start() returns once it listens; the destructor stops it and reaps it. Tests trust public_key() and
// point the updater at endpoint(); publish() puts a release up (tools/update-server/main.cpp has its form).
class StandinUpdateServer {
public:
    static std::filesystem::path program_path() { return std::filesystem::path(ZOLTA_BUILD_DIR) / "zolta-update-server"; }

    static zolta::Result<std::unique_ptr<StandinUpdateServer>> start()
    {
        std::unique_ptr<StandinUpdateServer> server(new StandinUpdateServer());
        TRY(server->m_process.spawn(program_path(), { "--port", "0", "--parent-pid", std::to_string(::getpid()) },
            server->m_folder / "update-server.log"));
        server->m_port = TRY(server->m_process.read_listening_port("the stand-in update server"));
        auto key = TRY(server->call(zolta::HttpMethod::Get, "/__standin/public-key"));
        server->m_public_key = nlohmann::json::parse(key, nullptr, false).value("public_key", "");
        return server;
    }

    ~StandinUpdateServer() { m_process.terminate(scaled(std::chrono::seconds(10))); }

    StandinUpdateServer(StandinUpdateServer const&) = delete;
    StandinUpdateServer& operator=(StandinUpdateServer const&) = delete;

    std::string base_url() const { return fmt::format("http://127.0.0.1:{}", m_port); }
    std::string endpoint() const { return base_url() + "/api/config/app-update"; }
    std::string const& public_key() const { return m_public_key; }

    zolta::Result<void> publish(nlohmann::json const& release) const
    {
        TRY(call(zolta::HttpMethod::Post, "/__standin/release", release));
        return {};
    }

    zolta::Result<void> withdraw() const
    {
        TRY(call(zolta::HttpMethod::Delete, "/__standin/release"));
        return {};
    }

    // The next request of `route` ("GET /api/config/app-update") gets this status and body.
    zolta::Result<void> script(std::string route, int status, std::string body) const
    {
        TRY(call(zolta::HttpMethod::Post, "/__standin/script",
            nlohmann::json { { "route", std::move(route) }, { "status", status }, { "body", std::move(body) } }));
        return {};
    }

    // [{method, path}] of every request so far.
    nlohmann::json requests() const
    {
        auto body = call(zolta::HttpMethod::Get, "/__standin/requests");
        return body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json::array();
    }

private:
    StandinUpdateServer() = default;

    zolta::Result<std::string> call(zolta::HttpMethod method, std::string const& path,
        std::optional<nlohmann::json> body = std::nullopt) const
    {
        zolta::HttpRequest request;
        request.method = method;
        request.url = base_url() + path;
        if (body)
            request.set_json_body(*body);
        request.timeout = EVENT_PATIENCE;
        auto reply = zolta::http_send(request);
        if (!reply)
            return zolta::fail("{}: {}", path, reply.error().message);
        if (!reply->is_success())
            return zolta::fail("{} refused: {} {}", path, reply->status_text(), reply->body);
        return reply->body;
    }

    TempDir m_folder;
    // Declared after the folder, so the process ends before its log is removed.
    ChildProcess m_process;
    std::uint16_t m_port { 0 };
    std::string m_public_key;
};
