#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/result.h"
#include "net/http_client.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/timing_slack.h"

// The stand-in account server (zolta-account-server of the build tree) as a child process on 127.0.0.1 on a
// free port. start() returns once it listens; the destructor stops it and reaps it. Tests point the
// application at base_url() through ZOLTA_ACCOUNT_API_URL, queue scripted replies with script() and read what
// it received with requests().
class StandinAccountServer {
public:
    static std::filesystem::path program_path() { return std::filesystem::path(ZOLTA_BUILD_DIR) / "zolta-account-server"; }

    static zolta::Result<std::unique_ptr<StandinAccountServer>> start()
    {
        std::unique_ptr<StandinAccountServer> server(new StandinAccountServer());
        TRY(server->spawn());
        TRY(server->wait_until_listening());
        return server;
    }

    ~StandinAccountServer() { m_process.terminate(scaled(std::chrono::seconds(10))); }

    StandinAccountServer(StandinAccountServer const&) = delete;
    StandinAccountServer& operator=(StandinAccountServer const&) = delete;

    std::string base_url() const { return fmt::format("http://127.0.0.1:{}", m_port); }

    // Queues one script (or a list of them): {"route": "METHOD pattern", "times", "delay_ms", "status",
    // "headers" ({name: value}, or [[name, value]...] where a name repeats), "body" or "json", "rotate_session",
    // "cut_after" (the body's whole length is announced, N bytes of it sent, then the connection dropped)}.
    zolta::Result<void> script(nlohmann::json const& scripts) const
    {
        zolta::HttpRequest request;
        request.method = zolta::HttpMethod::Post;
        request.url = base_url() + "/__standin/script";
        request.set_json_body(scripts);
        request.timeout = EVENT_PATIENCE;
        auto reply = zolta::http_send(request);
        if (!reply)
            return zolta::fail("script: {}", reply.error().message);
        if (reply->status != 204)
            return zolta::fail("script refused: {} {}", reply->status_text(), reply->body);
        return {};
    }

    // Every request received so far, in order: {method, path, query, headers, body}.
    nlohmann::json requests() const
    {
        zolta::HttpRequest request;
        request.url = base_url() + "/__standin/requests";
        request.timeout = EVENT_PATIENCE;
        auto reply = zolta::http_send(request);
        if (!reply || !reply->is_success())
            return nlohmann::json::array();
        return nlohmann::json::parse(reply->body, nullptr, false);
    }

    // The requests to one path.
    std::vector<nlohmann::json> requests_to(std::string_view path) const
    {
        std::vector<nlohmann::json> found;
        for (auto const& request : requests()) {
            if (request.value("path", "") == path)
                found.push_back(request);
        }
        return found;
    }

    // A header of a recorded request (names compared ignoring ASCII case); empty when absent.
    static std::string header_of(nlohmann::json const& request, std::string_view name)
    {
        for (auto const& header : request.value("headers", nlohmann::json::array())) {
            auto const& header_name = header[0].get_ref<std::string const&>();
            if (header_name.size() == name.size()
                && std::equal(header_name.begin(), header_name.end(), name.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); }))
                return header[1].get<std::string>();
        }
        return {};
    }

    // What the stand-in wrote on standard error (its request log: methods, paths and statuses only).
    std::string log_text() const { return m_process.log_text(); }

private:
    StandinAccountServer() = default;

    zolta::Result<void> spawn()
    {
        return m_process.spawn(program_path(), { "--port", "0", "--parent-pid", std::to_string(::getpid()) },
            m_folder / "account-server.log");
    }

    // Reads the ready line "zolta-account-server listening on http://HOST:PORT".
    zolta::Result<void> wait_until_listening()
    {
        m_port = TRY(m_process.read_listening_port("the stand-in account server"));
        return {};
    }

    TempDir m_folder;
    // Declared after the folder, so the process ends before its log is removed.
    ChildProcess m_process;
    std::uint16_t m_port { 0 };
};
