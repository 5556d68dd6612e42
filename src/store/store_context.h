#pragma once

// What the store's commands and tasks reach outside the store: the central state, the stored session cookie,
// the worker's start-up, events to the interface, background tasks and the signing key. The shell fills it from
// the application handle; tests fill it with their own pieces.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "store/signed_download.h"

namespace zolta {
class WorkerState;
}

namespace zolta::store {

struct StoreContext {
    std::shared_ptr<WorkerState> state;
    // The stored session cookie: nothing when none is stored, or why it could not be read.
    std::function<Result<std::optional<std::string>>()> load_session_cookie;
    // Reuses a healthy worker or starts one; the user-facing start-up message on failure.
    std::function<Result<void>()> ensure_worker_running;
    // Sends an application event to every window of the interface.
    std::function<void(std::string event, nlohmann::ordered_json payload)> emit;
    // Starts a background task and returns at once.
    std::function<void(std::function<void(std::stop_token)> task)> spawn;
    StoreSigningKey signing_key;
    DiagnosticSink diagnostic = write_stderr_line;

    // The stored cookie, or the empty text when none is stored or it cannot be read.
    std::string session_cookie_or_empty() const;
};

}
