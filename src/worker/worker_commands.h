#pragma once

// The IPC commands that show the worker to the web UI. Each takes the central state and answers the JSON the
// page receives (in order-keeping form, so a record keeps its declared key order), or the error text it shows.

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "json/record.h"
#include "worker/worker_process.h"

namespace zolta {

class WorkerState;

inline constexpr std::string_view WORKER_RUNNING_MESSAGE = "Bộ chạy flow đang hoạt động";
inline constexpr std::string_view WORKER_NOT_RUNNING_MESSAGE = "Bộ chạy flow chưa chạy";

// The answer of `worker_status`.
struct WorkerStatus {
    bool ok { false };
    std::string message;

    static constexpr std::string_view json_name = "WorkerStatus";
    static constexpr auto json_fields()
    {
        using R = WorkerStatus;
        return json::fields(json::required("ok", &R::ok), json::required("message", &R::message));
    }
    bool operator==(WorkerStatus const&) const = default;
};

// Asynchronous: one status probe; never fails.
Result<nlohmann::ordered_json> worker_status(WorkerState& state,
    std::chrono::milliseconds probe_timeout = WORKER_STATUS_PROBE_TIMEOUT);

// Asynchronous: replaces the worker at once and answers null without waiting for the new one to answer.
Result<nlohmann::ordered_json> force_restart_worker(WorkerState& state);

// Synchronous: "http://{host}:{port}" with the current port.
Result<nlohmann::ordered_json> get_worker_base_url(WorkerState& state);

// Synchronous: the worker token, with which the web UI calls the worker itself.
Result<nlohmann::ordered_json> get_worker_token(WorkerState& state);

}

ZOLTA_JSON_DECLARE_RECORD(zolta::WorkerStatus)
