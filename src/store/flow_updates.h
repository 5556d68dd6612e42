#pragma once

// The two read-only commands through which the interface decides whether and how to update installed store
// flows: the update check against the account server, and the preview that downloads and verifies one version
// and has the worker validate it without installing it.

#include <string_view>
#include <vector>

#include "core/result.h"
#include "store/flow_update_records.h"
#include "store/store_error.h"

namespace zolta::store {

struct StoreContext;

inline constexpr std::string_view CHECK_UPDATES_PATH = "/api/store/flows/check-updates";

// store_check_updates: the updates the server offers for the manifest's versions, in the server's order. No
// request is made when nothing is installed; no session is needed.
StoreResult<std::vector<FlowUpdateInfo>> check_updates(StoreContext const& context);

// store_preview_update: the worker's warnings about that exact version, or the message of what failed.
Result<std::vector<FlowWarning>> preview_update(StoreContext const& context, std::string_view slug,
    std::string_view version);

}
