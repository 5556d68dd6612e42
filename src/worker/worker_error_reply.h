#pragma once

// Readers of the error replies the worker sends when it refuses a run: the flow of a "flow_review_required"
// refusal and the text shown to the user for any refusal (the folders of a "path_not_allowed" refusal are
// read by blocked_folders_of in state/folder_grants.h). Neither fails: a reply they cannot read gives the
// plain answer.

#include <optional>
#include <string>
#include <string_view>

namespace zolta {

// A flow the worker will not run before the user has reviewed it.
struct FlowReviewRequest {
    std::string flow_id;
    // The worker's reason, or "untrusted" when it gives none as text.
    std::string reason;

    bool operator==(FlowReviewRequest const&) const = default;
};

// The flow of a {"detail": {"code": "flow_review_required", "flow_id": ..., "reason": ...}} reply.
std::optional<FlowReviewRequest> review_required_of(std::string_view reply_text);

// The message a failed run shows: the review request in words, the worker's own message for a refused
// folder or a missing input file, else "Runner error: {}" with the whole reply.
std::string humanize_run_error(std::string_view reply_text);

}
