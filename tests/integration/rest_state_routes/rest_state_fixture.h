#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/rest_api/rest_server_fixture.h"

// The REST server over a fresh central state with the stand-in worker, started with an event sender that keeps
// every event the handlers send to the web UI, and no API key (the key check has its own suite).
class RestStateFixture : public RestServerFixture {
protected:
    struct SentEvent {
        std::string name;
        nlohmann::json payload;
    };

    void SetUp() override
    {
        RestServerFixture::SetUp();
        if (HasFatalFailure())
            return;
        auto with_events = context();
        with_events.emit = [this](std::string event, nlohmann::ordered_json payload) {
            std::lock_guard lock(m_events_mutex);
            m_events.push_back({ std::move(event), nlohmann::json::parse(payload.dump()) });
        };
        runtime.spawn_blocking([with_events](std::stop_token stop) {
            zolta::rest_api::start_rest_api_server(with_events, std::move(stop));
        });
        ASSERT_TRUE(wait_for_status([&] { return api->listening_port().has_value(); })) << "the server did not start";
    }

    // The events sent so far, oldest first; taking them empties the record.
    std::vector<SentEvent> take_events()
    {
        std::lock_guard lock(m_events_mutex);
        return std::exchange(m_events, {});
    }

    std::vector<nlohmann::json> take_payloads(std::string_view name)
    {
        std::vector<nlohmann::json> payloads;
        for (auto& event : take_events()) {
            if (event.name == name)
                payloads.push_back(std::move(event.payload));
        }
        return payloads;
    }

    zolta::HttpResponse send_json(zolta::HttpMethod method, std::string const& path, nlohmann::json const& body)
    {
        auto built = request(method, path);
        built.set_json_body(body);
        return send(built);
    }

    // A request with an empty body (and its zero length announced), as clients send a POST without content.
    zolta::HttpResponse send_empty(zolta::HttpMethod method, std::string const& path)
    {
        auto built = request(method, path);
        built.body = "";
        return send(built);
    }

    // A body of the given text and content type, for the framework's refusals.
    zolta::HttpResponse send_raw(zolta::HttpMethod method, std::string const& path, std::string body,
        std::string content_type)
    {
        auto built = request(method, path);
        built.body = std::move(body);
        if (!content_type.empty())
            built.set_header("Content-Type", std::move(content_type));
        return send(built);
    }

    static std::string error_of(zolta::HttpResponse const& reply)
    {
        auto body = body_of(reply);
        return body.is_object() && body.contains("error") && body["error"].is_string() ? body["error"].get<std::string>()
                                                                                       : "<no error body: " + reply.body + ">";
    }

private:
    std::mutex m_events_mutex;
    std::vector<SentEvent> m_events;
};
