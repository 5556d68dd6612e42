#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/headless_ui.h"
#include "shell/app_handle.h"
#include "shell/command_dispatcher.h"
#include "shell/commands/command_domains.h"
#include "state/worker_state.h"
#include "support/standin_worker.h"
#include "support/state_fixture.h"
#include "support/timing_slack.h"
#include "worker/worker_calls_stop.h"

// The events the application's event hub delivers, as every transport receives them.
class HubRecorder {
public:
    void attach(zolta::platform::EventHub& hub)
    {
        m_attachment = hub.attach([this](zolta::platform::BridgeEvent const& event) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(event);
            m_changed.notify_all();
        });
    }
    void detach() { m_attachment.detach(); }

    // Waits until some event satisfies `done`.
    bool wait_until(std::function<bool(std::vector<zolta::platform::BridgeEvent> const&)> const& done)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, EVENT_PATIENCE, [&] { return done(m_events); });
    }

    std::vector<zolta::platform::BridgeEvent> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<zolta::platform::BridgeEvent> m_events;
    zolta::platform::EventHub::Attachment m_attachment;
};

// The browser transport's event stream, read as the page reads it: the data line of every message, as text.
class EventStreamReader {
public:
    // `page` names the page whose stream it is, as the interface's pages do.
    EventStreamReader(std::uint16_t port, std::string token, std::string page = {})
        : m_client("127.0.0.1", port)
    {
        m_client.set_read_timeout(EVENT_PATIENCE);
        m_thread = std::jthread([this, token = std::move(token), page = std::move(page)] {
            std::string buffer;
            httplib::Headers headers { { "x-zolta-bridge-token", token } };
            if (!page.empty())
                headers.emplace("x-zolta-page", page);
            m_client.Get("/__bridge/events", headers,
                [&](char const* data, std::size_t length) {
                    buffer.append(data, length);
                    for (auto end = buffer.find("\n\n"); end != std::string::npos; end = buffer.find("\n\n")) {
                        take_message(buffer.substr(0, end));
                        buffer.erase(0, end + 2);
                    }
                    return true;
                });
            std::lock_guard lock(m_mutex);
            m_ended = true;
            m_changed.notify_all();
        });
    }

    // The stream ends when the transport stops; the destructor also cuts it off for a test that ends early.
    ~EventStreamReader()
    {
        m_client.stop();
    }

    bool wait_connected()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, EVENT_PATIENCE, [&] { return m_connected || m_ended; }) && m_connected;
    }

    bool wait_until(std::function<bool(std::vector<std::string> const&)> const& done)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, EVENT_PATIENCE, [&] { return done(m_data); });
    }

    std::vector<std::string> data_lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_data;
    }

private:
    void take_message(std::string const& message)
    {
        std::lock_guard lock(m_mutex);
        if (message.find(": connected") != std::string::npos)
            m_connected = true;
        for (std::size_t start = 0; start < message.size();) {
            auto end = message.find('\n', start);
            auto line = message.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (line.starts_with("data: "))
                m_data.push_back(line.substr(6));
            start = end == std::string::npos ? message.size() : end + 1;
        }
        m_changed.notify_all();
    }

    httplib::Client m_client;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_data;
    bool m_connected { false };
    bool m_ended { false };
    std::jthread m_thread;
};

// The application's command table with every built domain, served over the browser transport as the headless
// application serves it, its central state registered and its worker the stand-in on a fixed port (so the
// commands find it healthy and never start one of their own). Events reach the page through the application
// handle, as in the application.
class AppOverBrowserFixture : public StateFixture {
protected:
    void SetUp() override
    {
        state = create_state();
        ASSERT_TRUE(state);
        StandinWorkerOptions options;
        options.token = state->worker_token();
        auto started = StandinWorker::start(std::move(options));
        ASSERT_TRUE(started) << started.error();
        worker = std::move(*started);
        state->worker_port().store(worker->port());
        app.manage(state);
        // As in the application: quitting cancels every wait on the worker.
        zolta::set_worker_calls_stop(worker_calls.get_token());

        zolta::shell::CommandBindings bindings;
        zolta::shell::bind_all_commands(bindings);
        auto registry = zolta::shell::build_command_registry(app, bindings);
        ASSERT_TRUE(registry) << registry.error();
        auto served = zolta::platform::HeadlessUi::start(runtime, std::move(*registry), std::move(ui_options));
        ASSERT_TRUE(served) << served.error();
        ui = std::move(*served);
        app.connect_shell({
            .emit = [this](std::string event, nlohmann::ordered_json payload) {
                ui->events().emit(std::move(event), std::move(payload));
            },
            .allow_asset_directory = {},
        });
        hub.attach(ui->events());

        auto url = ui->url();
        token = url.substr(url.find("token=") + 6);
        port = static_cast<std::uint16_t>(std::stoi(url.substr(std::string_view("http://127.0.0.1:").size())));
    }

    void TearDown() override
    {
        // As the application ends: the connection goes first, then the interface, then the runs' threads.
        app.connect_shell({});
        hub.detach();
        worker_calls.request_stop();
        ui.reset();
        stream.reset();
        runtime.shutdown();
        zolta::set_worker_calls_stop({});
    }

    // Posts one command to the bridge as the page does and answers the raw reply body.
    std::string invoke_text(std::string const& name, nlohmann::json args = nlohmann::json::object())
    {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(EVENT_PATIENCE);
        nlohmann::json body { { "cmd", name }, { "args", std::move(args) } };
        auto reply = client.Post("/__bridge/invoke", { { "x-zolta-bridge-token", token } }, body.dump(),
            "application/json");
        if (!reply) {
            ADD_FAILURE() << name << ": " << httplib::to_string(reply.error());
            return {};
        }
        EXPECT_EQ(reply->status, 200) << reply->body;
        return reply->body;
    }

    // The reply in order-keeping form, so a test can read its keys in the order they were written.
    nlohmann::ordered_json invoke(std::string const& name, nlohmann::json args = nlohmann::json::object())
    {
        return nlohmann::ordered_json::parse(invoke_text(name, std::move(args)), nullptr, false);
    }

    EventStreamReader& open_event_stream()
    {
        stream = std::make_unique<EventStreamReader>(port, token);
        EXPECT_TRUE(stream->wait_connected());
        return *stream;
    }

    static std::vector<std::string> keys_of(nlohmann::ordered_json const& object)
    {
        std::vector<std::string> keys;
        for (auto const& [key, value] : object.items())
            keys.push_back(key);
        return keys;
    }

    std::shared_ptr<zolta::WorkerState> state;
    std::unique_ptr<StandinWorker> worker;
    std::stop_source worker_calls;
    zolta::Runtime runtime { 4 };
    zolta::shell::AppHandle app { runtime, {} };
    // What a fixture of its own may set before the interface starts.
    zolta::platform::HeadlessUiOptions ui_options;
    std::unique_ptr<zolta::platform::HeadlessUi> ui;
    HubRecorder hub;
    std::unique_ptr<EventStreamReader> stream;
    std::string token;
    std::uint16_t port { 0 };
};
