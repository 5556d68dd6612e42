#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zolta {

// The fixed parts of the worker's HTTP API as the application speaks it.

// Authenticates the application (and the web UI) to the worker. Sent on every request but the status probe.
inline constexpr std::string_view WORKER_TOKEN_HEADER = "x-quorvex-worker-token";

inline constexpr std::string_view WORKER_STATUS_PATH = "/worker-status";
inline constexpr std::string_view WORKER_RUN_PATH = "/runner/run";
inline constexpr std::string_view WORKER_AGENT_LAST_SEEN_PATH = "/runner/agent/last-seen";
inline constexpr std::string_view WORKER_EXECUTE_WORKFLOW_PATH = "/execute-workflow";
inline constexpr std::string_view WORKER_EXECUTE_WORKFLOW_BATCH_PATH = "/execute-workflow-batch";
inline constexpr std::string_view WORKER_EXECUTE_WORKFLOW_BATCH_STREAM_PATH = "/execute-workflow-batch-stream";
inline constexpr std::string_view WORKER_EXECUTE_WORKFLOW_MULTI_PROFILE_STREAM_PATH
    = "/execute-workflow-multi-profile-stream";

// "http://{host}:{port}". An IPv6 literal host is put between brackets, without which the address would not
// be a URL at all.
std::string worker_base_url(std::string_view host, std::uint16_t port);

// "/runner/signal/{runId}", the run id encoded as one path segment.
std::string worker_signal_path(std::string_view run_id);

// True when the text may travel as an HTTP header value: visible ASCII, spaces and tabs only.
bool is_valid_header_value(std::string_view text);

}
