#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "net/http_client.h"
#include "rest_api/rest_api_state.h"
#include "rest_api/rest_context.h"
#include "rest_api/rest_server.h"
#include "support/standin_worker.h"
#include "support/timing_slack.h"
#include "support/state_fixture.h"
#include "worker/worker_calls_stop.h"
#include "worker/worker_process.h"

// A central state whose worker is the stand-in (on a fixed port, so it is found healthy and never started by
// the application), a built-in flows folder beside a pretend worker entry, and the REST server on a port the
// system chooses. Servers and tasks stop with the fixture.
class RestServerFixture : public StateFixture {
protected:
    // The assertions leave only this function when they fail, so a derived SetUp() must ask
    // HasFatalFailure() before it goes on; state, worker or api may be null then.
    void SetUp() override
    {
        std::filesystem::create_directories(bundled_flows_dir());
        write_text(temp / "worker-dir" / "quorvex-worker", "#!/bin/sh\n");
        environment.set("QUORVEX_WORKER_ENTRY", (temp / "worker-dir" / "quorvex-worker").string());
        state = create_state();
        ASSERT_TRUE(state);
        // As in the application: quitting cancels every wait on the worker.
        zolta::set_worker_calls_stop(worker_calls.get_token());
        StandinWorkerOptions options;
        // The worker gets the token the state already holds, so that both sides agree on it. That
        // is why the state is created first.
        options.token = state->worker_token();
        options.environment = worker_environment;
        auto started = StandinWorker::start(std::move(options));
        ASSERT_TRUE(started) << started.error();
        worker = std::move(*started);
        state->worker_port().store(worker->port());
        // Port "0" lets the system choose a free one, so tests running side by side do not
        // collide. The real port is known only through listening_port().
        api = zolta::rest_api::RestApiState::create_with("127.0.0.1", "0");
        // Kept as a member so that a test can put its own function in its place.
        ensure_worker = [](zolta::WorkerState& worker_state) { return zolta::ensure_worker_running(worker_state); };
    }

    // Runs after a failed SetUp() as well, hence the check of api. The server is asked to stop
    // first, then waits on the worker are cancelled, so that shutdown() does not have to sit out a
    // handler that hangs. The global stop token is cleared last, because the source it came from
    // ends with the fixture.
    void TearDown() override
    {
        if (api)
            zolta::rest_api::stop_rest_api_server(*api);
        worker_calls.request_stop();
        runtime.shutdown();
        zolta::set_worker_calls_stop({});
    }

    zolta::rest_api::RestContext context()
    {
        // The lambda goes through this to the member instead of copying it, so a replacement made
        // after the server has started still takes effect. The context points into the fixture and
        // must not outlive it.
        return { .state = state, .api = api, .runtime = &runtime,
            .ensure_worker = [this](zolta::WorkerState& worker_state) { return ensure_worker(worker_state); } };
    }

    // Starts a server task and waits until it serves or has recorded why it cannot.
    void start_server()
    {
        // The context is moved into the task as a copy of its own, since start_server() returns
        // while the task is still running.
        runtime.spawn_blocking([context = context()](std::stop_token stop) {
            zolta::rest_api::start_rest_api_server(context, std::move(stop));
        });
        // A recorded error ends the wait as well as a port does, so success here does not mean
        // that the server serves; callers check is_running() afterwards. A snapshot that cannot be
        // had counts as no error yet.
        ASSERT_TRUE(wait_for_status([&] { return api->listening_port() || api->last_error().snapshot().value_or(std::nullopt); }))
            << "the server neither started nor failed";
    }

    // The condition is tested before the deadline, so it is tried at least once and once more
    // after the last wait. Returns false only when the patience has run out.
    bool wait_for_status(std::function<bool()> const& done)
    {
        auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            // A wait of at most 100 ms, so a condition that changes without a signal is still seen
            // soon.
            api->status_changed().wait_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    std::string url(std::string const& path) const
    {
        // Before the server listens this gives port 0, to which no connection succeeds; the
        // request then fails in send().
        return "http://127.0.0.1:" + std::to_string(api->listening_port().value_or(0)) + path;
    }

    zolta::HttpRequest request(zolta::HttpMethod method, std::string const& path,
        std::vector<zolta::HttpHeader> headers = {}) const
    {
        zolta::HttpRequest built;
        built.method = method;
        built.url = url(path);
        built.headers = std::move(headers);
        built.timeout = EVENT_PATIENCE;
        return built;
    }

    // A failed exchange is recorded as a test failure but does not end the test; the caller goes
    // on with an empty response, whose status then fails its own check too.
    zolta::HttpResponse send(zolta::HttpRequest const& built)
    {
        auto reply = zolta::http_send(built);
        if (!reply) {
            ADD_FAILURE() << reply.error().message;
            return {};
        }
        return *reply;
    }

    zolta::HttpResponse post_json(std::string const& path, nlohmann::json const& body,
        std::vector<zolta::HttpHeader> headers = {})
    {
        auto built = request(zolta::HttpMethod::Post, path, std::move(headers));
        built.set_json_body(body);
        return send(built);
    }

    zolta::HttpResponse get(std::string const& path, std::vector<zolta::HttpHeader> headers = {})
    {
        return send(request(zolta::HttpMethod::Get, path, std::move(headers)));
    }

    std::filesystem::path bundled_flows_dir() const { return temp / "worker-dir" / "flows"; }

    // The file name comes from id alone, so the "id" inside the flow has to be given to match.
    void write_user_flow(std::string const& id, nlohmann::json const& flow)
    {
        write_text(state->user_flows_dir() / (id + ".json"), flow.dump());
    }

    static nlohmann::json body_of(zolta::HttpResponse const& reply)
    {
        // With exceptions turned off, a body that is not JSON gives a discarded value instead of
        // throwing out of the test.
        return nlohmann::json::parse(reply.body, nullptr, false);
    }

    zolta::Runtime runtime;
    // Stands for the application's quit signal. Once stopped it stays stopped, so a test that uses
    // it cannot make further worker calls.
    std::stop_source worker_calls;
    std::shared_ptr<zolta::WorkerState> state;
    std::unique_ptr<StandinWorker> worker;
    // Variables the stand-in worker is started with, set by a fixture before SetUp().
    std::map<std::string, std::string> worker_environment;
    std::shared_ptr<zolta::rest_api::RestApiState> api;
    std::function<zolta::Result<void>(zolta::WorkerState&)> ensure_worker;
};

// The same, its server started and serving before each test.
class ServingRestServerFixture : public RestServerFixture {
protected:
    // start_server() also returns when the server has only recorded an error, so is_running() is
    // asserted before the test may use the port.
    void SetUp() override
    {
        RestServerFixture::SetUp();
        if (HasFatalFailure())
            return;
        start_server();
        ASSERT_TRUE(api->is_running());
    }
};
