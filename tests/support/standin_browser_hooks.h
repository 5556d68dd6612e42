#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "support/standin_worker.h"
#include "support/timing_slack.h"

// The stand-in worker's test hooks for its browser routes: replies queued for the next requests to a route,
// and the record of the browser requests it received.

inline nlohmann::json standin_browser_hook_call(StandinWorker const& worker, zolta::HttpMethod method,
    std::string const& path, nlohmann::json const& body)
{
    zolta::HttpRequest request;
    request.method = method;
    request.url = worker.base_url() + path;
    request.timeout = EVENT_PATIENCE;
    request.set_header("x-quorvex-worker-token", worker.token());
    if (!body.is_null())
        request.set_json_body(body);
    auto reply = zolta::http_send(request);
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().message);
    if (!reply)
        return nullptr;
    return nlohmann::json::parse(reply->body, nullptr, false);
}

// The next requests to `path` take these replies in order: {"status", "body"} or {"status", "text"}.
inline void queue_standin_browser_replies(StandinWorker const& worker, std::string const& path, nlohmann::json replies)
{
    auto answer = standin_browser_hook_call(worker, zolta::HttpMethod::Post, "/__standin/browser-replies",
        nlohmann::json { { "path", path }, { "replies", std::move(replies) } });
    EXPECT_TRUE(answer.is_object() && answer.value("ok", false)) << answer.dump();
}

// The browser requests the stand-in received, oldest first, {"method", "path", "body"}; only those to `path`
// when one is given.
inline std::vector<nlohmann::json> standin_browser_requests(StandinWorker const& worker, std::string const& path = {})
{
    std::vector<nlohmann::json> requests;
    auto answer = standin_browser_hook_call(worker, zolta::HttpMethod::Get, "/__standin/browser-requests", nullptr);
    for (auto const& request : answer.value("requests", nlohmann::json::array())) {
        if (path.empty() || request.value("path", "") == path)
            requests.push_back(request);
    }
    return requests;
}
