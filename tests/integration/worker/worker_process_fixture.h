#pragma once

// A central state in a temporary home whose worker entry is the stand-in worker, for the tests of the
// worker's life: spawning, health, supervision and exit. The worker a test starts is stopped on teardown.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "net/http_server.h"
#include "support/standin_worker.h"
#include "support/state_fixture.h"
#include "support/timing_slack.h"
#include "worker/worker_process.h"

class WorkerProcessFixture : public StateFixture {
protected:
    WorkerProcessFixture()
    {
        environment.set("QUORVEX_WORKER_ENTRY", StandinWorker::program_path().string());
        environment.unset("QUORVEX_WORKER_PORT");
        environment.unset("QUORVEX_STANDIN_STATUS");
        environment.unset("QUORVEX_SENTRY_TEST");
    }

    void TearDown() override
    {
        if (state)
            zolta::reap_worker(*state);
    }

    // Creates the central state; a test sets its variables first. A worker whose port is not fixed starts on a
    // port of its own rather than the preferred one, which the tests of other programs running at the same time
    // try too: a worker started here on a port another one took in the meantime would end at once.
    void make_state()
    {
        state = create_state();
        ASSERT_TRUE(state);
        if (!state->worker_port_fixed())
            state->worker_port().store(free_port());
    }

    void use_fixed_port(std::uint16_t port) { environment.set("QUORVEX_WORKER_PORT", std::to_string(port)); }

    // A port nobody listens on at the moment of the call.
    static std::uint16_t free_port()
    {
        int const socket_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof(address);
        ::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(socket_fd);
        return ntohs(address.sin_port);
    }

    std::optional<pid_t> worker_pid()
    {
        auto handle = state->worker_process().snapshot();
        if (!handle || !*handle)
            return std::nullopt;
        return (*handle)->pid;
    }

    static bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

    std::string instance_id() { return state->worker_instance_id().snapshot().value_or(""); }

    // How the current worker was started, asked through the stand-in's launch route (which answers whatever its
    // status mode) once it listens. Null when it never answers.
    nlohmann::json wait_for_launch_info()
    {
        auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
        while (std::chrono::steady_clock::now() < deadline) {
            zolta::HttpRequest request = state->worker_client().request(zolta::HttpMethod::Get, "/__standin/launch");
            if (auto reply = zolta::WorkerClient::send(request); reply && reply->status == 200)
                return nlohmann::json::parse(reply->body);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return nullptr;
    }

    // The application's own lines of the worker log, messages only, in order.
    std::vector<std::string> logged_events() const
    {
        std::vector<std::string> events;
        std::string const text = read_text(app_data_dir() / "logs" / "worker.log");
        std::string_view rest = text;
        while (!rest.empty()) {
            auto const end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            constexpr std::string_view MARKER = "] [zolta] ";
            if (line.starts_with('[')) {
                if (auto marker = line.find(MARKER); marker != std::string_view::npos)
                    events.emplace_back(line.substr(marker + MARKER.size()));
            }
        }
        return events;
    }

    std::shared_ptr<zolta::WorkerState> state;
};

// A loopback server standing where the worker would, answering every status probe with one status and counting
// them.
class StatusProbeCounter {
public:
    explicit StatusProbeCounter(int status)
    {
        zolta::net::HttpRouter router;
        router.add("GET", "/worker-status", [this, status](zolta::net::HttpRequest const&) {
            m_probes.fetch_add(1);
            zolta::net::HttpResponse response;
            response.status = status;
            return response;
        });
        auto server = zolta::net::HttpServer::start({}, std::move(router));
        if (!server) {
            ADD_FAILURE() << server.error();
            return;
        }
        m_server = std::move(*server);
    }

    std::uint16_t port() const { return m_server ? m_server->port() : 0; }
    int probes() const { return m_probes.load(); }

private:
    std::atomic<int> m_probes { 0 };
    std::unique_ptr<zolta::net::HttpServer> m_server;
};
