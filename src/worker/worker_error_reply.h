#pragma once

// Readers of the error replies the worker sends when it refuses a run: the flow of a "flow_review_required"
// refusal and the text shown to the user for any refusal (the folders of a "path_not_allowed" refusal are
// read by blocked_folders_of in state/folder_grants.h). Neither fails: a reply they cannot read gives the
// plain answer.

#include <string>
#include <string_view>

#include "flows/review_codes.h"

namespace zolta {

// The review request of a refusal is read by the flow library, which owns flow review; the run code uses that one
// definition.
using flow_trust::FlowReviewRequest;
using flow_trust::review_required_of;

// The message a failed run shows: the review request in words, the worker's own message for a refused
// folder or a missing input file, else "Runner error: {}" with the whole reply.
std::string humanize_run_error(std::string_view reply_text);

}
