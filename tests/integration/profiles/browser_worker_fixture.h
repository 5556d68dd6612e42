#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "support/profiles_fixture.h"
#include "support/standin_worker.h"

// A central state whose worker is the stand-in on a fixed port, so that ensure_worker_running finds it healthy
// and never starts one of its own, with helpers to queue the stand-in's browser replies and read back the
// browser requests it received.
class BrowserWorkerFixture : public ProfilesFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(state);
        StandinWorkerOptions options;
        options.token = state->worker_token();
        auto started = StandinWorker::start(std::move(options));
        ASSERT_TRUE(started) << started.error();
        worker = std::move(*started);
        state->worker_port().store(worker->port());
    }

    zolta::ProfileEntry add_browser_profile(std::string id, std::string browser_type = "cloak",
        std::optional<std::string> remote_api_url = std::nullopt)
    {
        auto entry = add_profile(id, (temp / "profiles" / id).string());
        auto changed = state->profiles().with([&](auto& profiles) {
            for (auto& profile : profiles) {
                if (profile.id == id) {
                    profile.browser_type = browser_type;
                    profile.remote_api_url = remote_api_url;
                    entry = profile;
                }
            }
        });
        EXPECT_TRUE(changed);
        return entry;
    }

    // The next requests to `path` take these replies in order ({"status", "body"} or {"status", "text"}).
    void queue_worker_replies(std::string const& path, nlohmann::json replies)
    {
        auto answer = standin_call(zolta::HttpMethod::Post, "/__standin/browser-replies",
            nlohmann::json { { "path", path }, { "replies", std::move(replies) } });
        ASSERT_TRUE(answer.is_object() && answer.value("ok", false)) << answer.dump();
    }

    // The browser requests the stand-in received, oldest first: {"method", "path", "body"}.
    std::vector<nlohmann::json> worker_requests(std::string const& path = {})
    {
        std::vector<nlohmann::json> requests;
        auto answer = standin_call(zolta::HttpMethod::Get, "/__standin/browser-requests", nullptr);
        for (auto const& request : answer.value("requests", nlohmann::json::array())) {
            if (path.empty() || request.value("path", "") == path)
                requests.push_back(request);
        }
        return requests;
    }

    // Stops the stand-in: nothing listens on the worker's address any more, so requests cannot be sent.
    void stop_worker() { worker->stop(); }

    // Whether the queue's scheduler was woken since the last look (a wake-up is kept until someone waits).
    bool queue_was_woken() { return state->queue_notify()->wait_for(std::chrono::milliseconds(0)); }

    std::unique_ptr<StandinWorker> worker;

private:
    nlohmann::json standin_call(zolta::HttpMethod method, std::string const& path, nlohmann::json const& body)
    {
        zolta::HttpRequest request;
        request.method = method;
        request.url = worker->base_url() + path;
        request.timeout = EVENT_PATIENCE;
        request.set_header("x-quorvex-worker-token", worker->token());
        if (!body.is_null())
            request.set_json_body(body);
        auto reply = zolta::http_send(request);
        EXPECT_TRUE(reply) << (reply ? "" : reply.error().message);
        if (!reply)
            return nullptr;
        return nlohmann::json::parse(reply->body, nullptr, false);
    }
};
