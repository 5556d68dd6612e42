#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace zolta {
class Runtime;
class WorkerState;
}

namespace zolta::rest_api {

class RestApiState;

// What every REST handler and REST background task reaches: the central state, the REST state, the runtime
// that runs their background tasks, and the way to make sure a worker answers. Handlers keep no state of their
// own.
struct RestContext {
    std::shared_ptr<WorkerState> state;
    std::shared_ptr<RestApiState> api;
    Runtime* runtime { nullptr };
    // Reuses a healthy worker or starts one; answers the start-up failure text otherwise.
    std::function<Result<void>(WorkerState&)> ensure_worker;
    // Sends an application event to the web UI (the queue's events after a change made over REST); an empty
    // function drops them.
    std::function<void(std::string event, nlohmann::ordered_json payload)> emit {};
};

}
