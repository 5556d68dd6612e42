#pragma once

// Installing a flow from the store, or replacing an installed one with another version: the only operation that
// installs a store flow and the only one that adds entries to the install manifest. The worker writes the flow
// file; this records what was written. Before anything is replaced the user's work is protected: a same-named
// flow that is not from the store, or an installed store flow, is only replaced with `overwrite`; nothing is
// replaced while the flow runs; and an edited store flow or a local flow is copied to the edit history and the
// backup folder first.

#include <optional>
#include <string_view>

#include "store/install_manifest.h"
#include "store/store_error.h"

namespace zolta::store {

struct StoreContext;

StoreResult<InstalledEntry> install_flow(StoreContext const& context, std::string_view slug,
    std::optional<std::string_view> version, bool overwrite);

// True when the worker's run list holds a run of the flow (exact id) that is "running" or "queued". A reply
// that cannot be read counts as no run.
bool flow_is_running(std::string_view run_list_body, std::string_view slug);

}
