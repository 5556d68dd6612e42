#pragma once

// The store's catalog and flow details from the account server, and the commands that fetch them, cache them and
// start the background tasks that follow a catalog fetch (covers and detail prefetch).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store_error.h"
#include "store/store_records.h"

namespace zolta {
class WorkerState;
}

namespace zolta::store {

struct StoreContext;

inline constexpr std::string_view CATALOG_PATH = "/api/store/flows";

// The catalog in the server's order, cover addresses made absolute.
StoreResult<StoreCatalog> list_catalog(std::string_view session_cookie);

// One flow's detail, cover address made absolute; an invalid slug is refused before any request.
StoreResult<StoreFlowDetail> get_flow(std::string_view session_cookie, std::string_view slug);

// store_list_catalog: fetches the catalog, starts the cover task, caches the catalog for its owner and starts
// the detail prefetch.
StoreResult<StoreCatalog> fetch_catalog(StoreContext const& context);

// store_get_flow: fetches one detail and caches it under the detail's own slug.
StoreResult<StoreFlowDetail> fetch_flow(StoreContext const& context, std::string_view slug);

// store_cached_catalog and store_cached_flow: the caches only, never the network.
std::optional<StoreCatalog> cached_catalog(WorkerState& state);
std::optional<StoreFlowDetail> cached_flow(WorkerState& state, std::string_view slug);

}
