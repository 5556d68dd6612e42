#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "integration/rest_api/rest_server_fixture.h"
#include "state/profile_records.h"
#include "support/timing_slack.h"

// The REST server with the API key "K" and the stand-in worker, plus what the relay tests need: scripting the
// stand-in's next replies, reading what it received, counting the worker checks the routes make, and sending
// requests whose paths no client library may tidy up.
class RelayRoutesFixture : public RestServerFixture {
protected:
    static constexpr char const* API_KEY = "K";

    void SetUp() override
    {
        environment.unset("USERPROFILE");
        RestServerFixture::SetUp();
        if (HasFatalFailure())
            return;
        ensure_worker = [this](zolta::WorkerState& worker_state) {
            ++ensure_calls;
            if (ensure_failure)
                return zolta::Result<void>(zolta::fail(*ensure_failure));
            return zolta::ensure_worker_running(worker_state);
        };
        ASSERT_TRUE(state->api_key().set(std::string(API_KEY)));
        start_server();
        ASSERT_TRUE(api->is_running());
    }

    static std::vector<zolta::HttpHeader> keyed(std::vector<zolta::HttpHeader> headers = {})
    {
        headers.push_back({ "x-api-key", API_KEY });
        return headers;
    }

    // Sends a request with the key and a raw body (none when `body` is absent).
    zolta::HttpResponse send_keyed(zolta::HttpMethod method, std::string const& path,
        std::optional<std::string> body = std::nullopt, std::vector<zolta::HttpHeader> headers = {})
    {
        auto built = request(method, path, keyed(std::move(headers)));
        built.body = std::move(body);
        return send(built);
    }

    // A request straight to the stand-in worker, with its token.
    zolta::HttpResponse call_worker(zolta::HttpMethod method, std::string const& path,
        std::optional<nlohmann::json> body = std::nullopt)
    {
        zolta::HttpRequest built;
        built.method = method;
        built.url = worker->base_url() + path;
        built.timeout = EVENT_PATIENCE;
        built.set_header("x-quorvex-worker-token", worker->token());
        if (body)
            built.set_json_body(*body);
        return send(built);
    }

    // The summary of the stand-in's run (or chat stream) of that id, once it has ended.
    zolta::HttpResponse worker_run_end(std::string const& id)
    {
        return call_worker(zolta::HttpMethod::Get, fmt::format("/__standin/runs/{}/wait?timeout_ms={}", id, EVENT_PATIENCE.count()));
    }

    // Queues replies that the stand-in gives to the next requests for exactly `path`.
    void script_worker(std::string const& path, nlohmann::json replies)
    {
        auto reply = call_worker(zolta::HttpMethod::Post, "/__standin/relay-replies",
            nlohmann::json { { "path", path }, { "replies", std::move(replies) } });
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

    // What the stand-in's relayed routes received, oldest first.
    nlohmann::json worker_requests()
    {
        auto reply = call_worker(zolta::HttpMethod::Get, "/__standin/relay-requests");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return body_of(reply).value("requests", nlohmann::json::array());
    }

    nlohmann::json last_worker_request()
    {
        auto requests = worker_requests();
        if (requests.empty()) {
            ADD_FAILURE() << "the worker received nothing";
            return nlohmann::json::object();
        }
        return requests.back();
    }

    void add_profile(zolta::ProfileEntry profile)
    {
        ASSERT_TRUE(state->profiles().with([&](std::vector<zolta::ProfileEntry>& profiles) { profiles.push_back(std::move(profile)); }));
    }

    static zolta::ProfileEntry profile_with(std::string id, std::string engine)
    {
        zolta::ProfileEntry profile;
        profile.id = std::move(id);
        profile.name = profile.id;
        profile.profile_dir = "/profiles/" + profile.id;
        profile.browser_type = std::move(engine);
        return profile;
    }

    // A GET whose path goes out exactly as written (libcurl would remove "." and ".." segments).
    httplib::Result raw_get(std::string const& path, httplib::Headers headers = {})
    {
        httplib::Client client("127.0.0.1", *api->listening_port());
        client.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(EVENT_PATIENCE));
        return client.Get(path.c_str(), headers);
    }

    // From now on the check of the worker (which the routes make when it has not answered lately, or refused
    // a connection) starts the stand-in again, on its old port with its old token, when it is gone.
    void restart_worker_when_checked()
    {
        ensure_worker = [this, port = worker->port()](zolta::WorkerState& worker_state) -> zolta::Result<void> {
            ++ensure_calls;
            if (worker && zolta::worker_state_healthy(worker_state))
                return {};
            worker.reset();
            StandinWorkerOptions options;
            options.token = worker_state.worker_token();
            options.port = port;
            auto started = StandinWorker::start(std::move(options));
            if (!started)
                return zolta::fail(started.error());
            worker = std::move(*started);
            return {};
        };
    }

    static std::string error_of(zolta::HttpResponse const& reply)
    {
        return body_of(reply).value("error", std::string("<no error member>"));
    }

    std::atomic<int> ensure_calls { 0 };
    std::optional<std::string> ensure_failure;
};

// The same with the AI API switched on, which the gateway's routes need.
class GatewayFixture : public RelayRoutesFixture {
protected:
    void SetUp() override
    {
        RelayRoutesFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(state->ai_api_enabled().set(true));
    }
};
