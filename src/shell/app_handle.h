#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/runtime.h"
#include "shell/login_item.h"
#include "shell/page_lease_desk.h"

namespace zolta {
class WorkerState;
}

namespace zolta::rest_api {
class RestApiState;
}

namespace zolta::shell {

// What the application reaches of the shell it runs in. The transport (the desktop window or the browser
// bridge) connects these once it exists; until then events go nowhere and folders cannot be granted.
struct ShellConnection {
    // Payloads keep their members in the order they were built with: records in declared order, generic
    // nlohmann::json objects (which convert) in ascending key order.
    std::function<void(std::string event, nlohmann::ordered_json payload)> emit;
    // Lets the web interface load the files of a media library's folder (recursively) through its asset
    // protocol.
    std::function<Result<void>(std::filesystem::path const& folder)> allow_asset_directory;
    // Adds the places that the asset protocol refuses whatever it allows, asked at each request.
    std::function<void(std::function<std::vector<std::filesystem::path>()> places)> refuse_asset_places {};
    // Shows a folder, opens a file with its application, and opens a link in the person's browser, where the
    // shell has its own way (a headless start: the desktop's opener where there is a display, else the page),
    // without waiting for the person. Unset: the desktop's opener is started.
    std::function<Result<void>(std::filesystem::path const& folder)> show_folder {};
    std::function<Result<void>(std::filesystem::path const& file)> open_file {};
    std::function<Result<void>(std::string const& url)> open_url {};
};

// The services the shell offers the application in place of the desktop shell's plug-ins. Tests replace them.
struct AppServices {
    std::shared_ptr<LoginItem> login_item;
    // Starts a program from PATH with exactly these arguments (never through a shell) and does not wait for it.
    std::function<Result<void>(std::vector<std::string> const& argv)> start_program;
};

// The application handle: the shell's managed state, its runtime and its services, shared by every command,
// event handler and background task. The central state and the REST state are registered once during setup
// and kept until the process ends; before that they are absent.
class AppHandle {
public:
    AppHandle(Runtime& runtime, AppServices services);

    AppHandle(AppHandle const&) = delete;
    AppHandle& operator=(AppHandle const&) = delete;

    Runtime& runtime() { return m_runtime; }

    void manage(std::shared_ptr<WorkerState> state);
    void manage(std::shared_ptr<rest_api::RestApiState> state);

    // The registered state, or null before its registration.
    std::shared_ptr<WorkerState> worker_state() const;
    std::shared_ptr<rest_api::RestApiState> api_state() const;

    // Replaces the connection. It waits for events being delivered through the old one, so that after
    // connect_shell({}) the transport may go away.
    void connect_shell(ShellConnection connection);

    // Sends an application event to every window of the interface; dropped while no transport is connected.
    void emit(std::string event, nlohmann::ordered_json payload = nullptr) const;
    Result<void> allow_asset_directory(std::filesystem::path const& folder) const;
    // Hands the shell the places its asset protocol must refuse; nothing while no shell that serves files is
    // connected.
    void refuse_asset_places(std::function<std::vector<std::filesystem::path>()> places) const;
    // allow_asset_directory as a function, in the shape the media library's folder changes take their grant.
    std::function<Result<void>(std::filesystem::path const& folder)> asset_scope_grant() const;

    // What the application asks of the pages of the interface, and their leases on it.
    PageLeaseDesk& page_leases() { return m_page_leases; }

    LoginItem& login_item() { return *m_services.login_item; }
    Result<void> start_program(std::vector<std::string> const& argv) const;
    // Shows a canonical absolute folder through the shell's connection, else with the desktop's opener
    // (`xdg-open`) started with the folder as its one argument.
    Result<void> show_folder(std::filesystem::path const& folder) const;
    // The same for a file to open with its application, and for a link to open in the person's browser.
    Result<void> open_file(std::filesystem::path const& file) const;
    Result<void> open_url(std::string const& url) const;

    // Starts a background task on a thread of the runtime. Long-lived loops watch the stop token, which
    // stop_background_tasks and the runtime's shutdown both trigger.
    void spawn_task(std::function<void(std::stop_token)> task);

    // Asks every background task to stop and waits until each has returned, so that none of them (the worker
    // supervisor above all) starts anything after the exit has begun. Later tasks are not started.
    void stop_background_tasks();

private:
    // A copy of one of the connection's openers, taken under the lock.
    template<typename Opener>
    Opener connection_opener(Opener ShellConnection::*opener) const;

    Runtime& m_runtime;
    AppServices m_services;
    mutable std::mutex m_mutex;
    std::shared_ptr<WorkerState> m_worker_state;
    std::shared_ptr<rest_api::RestApiState> m_api_state;
    // Held shared while an event or a grant goes through the connection.
    mutable std::shared_mutex m_connection_mutex;
    ShellConnection m_connection;

    PageLeaseDesk m_page_leases { *this };

    std::stop_source m_task_stop;
    std::condition_variable m_tasks_done;
    std::size_t m_running_tasks { 0 };
};

// A login item for a start where the system's cannot be reached: every operation answers why.
class UnavailableLoginItem final : public LoginItem {
public:
    explicit UnavailableLoginItem(std::string reason)
        : m_reason(std::move(reason))
    {
    }
    Result<bool> is_enabled() override { return fail(m_reason); }
    Result<void> enable() override { return fail(m_reason); }
    Result<void> disable() override { return fail(m_reason); }

private:
    std::string m_reason;
};

}
