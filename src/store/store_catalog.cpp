/*
 * Joins the store's catalog requests to the local caches. The fetch functions ask the store first
 * and write the cache only after a successful reply, so an error leaves the earlier copy in place;
 * the cached functions read the disk alone. Replies pass through list_catalog or get_flow, which
 * rewrite cover addresses before anything is saved.
 */
#include "store/store_catalog.h"

#include <fmt/format.h>

#include "state/worker_state.h"
#include "store/store_cache.h"
#include "store/store_client.h"
#include "store/store_context.h"
#include "store/store_covers.h"
#include "store/store_names.h"

namespace zolta::store {

StoreResult<StoreCatalog> list_catalog(std::string_view session_cookie)
{
    auto catalog = TRY_STORE(get_json<StoreCatalog>(session_cookie, CATALOG_PATH));
    for (auto& flow : catalog.flows)
        flow.cover_image_url = absolutize_cover(flow.cover_image_url);
    return catalog;
}

StoreResult<StoreFlowDetail> get_flow(std::string_view session_cookie, std::string_view slug)
{
    // The slug is inserted into the request path as it is, so it is checked before any request is
    // made.
    if (!is_valid_slug(slug))
        return store_fail(StoreError::other(std::string(INVALID_SLUG_MESSAGE)));
    auto detail = TRY_STORE(get_json<StoreFlowDetail>(session_cookie, fmt::format("{}/{}", CATALOG_PATH, slug)));
    detail.cover_image_url = absolutize_cover(detail.cover_image_url);
    return detail;
}

StoreResult<StoreCatalog> fetch_catalog(StoreContext const& context)
{
    auto& state = *context.state;
    auto catalog = TRY_STORE(list_catalog(context.session_cookie_or_empty()));
    store_covers::spawn_cache_store_covers(context, catalog.flows);
    auto const folder = store_cache::cache_dir(state.store_manifest_path());
    // Without a known owner the catalog is not saved, but the prefetch below still runs, since
    // details carry no owner.
    if (auto owner = store_cache_owner(state))
        store_cache::save_catalog(folder, *owner, catalog, context.diagnostic);
    // The cookie is read again, as the prefetch may start after a sign-in that happened meanwhile.
    store_cache::spawn_prefetch_details(context, folder, context.session_cookie_or_empty(), catalog.flows);
    return catalog;
}

StoreResult<StoreFlowDetail> fetch_flow(StoreContext const& context, std::string_view slug)
{
    auto detail = TRY_STORE(get_flow(context.session_cookie_or_empty(), slug));
    // A failed save is only reported to the sink; the caller still gets the fetched detail.
    store_cache::save_detail(store_cache::cache_dir(context.state->store_manifest_path()), detail, context.diagnostic);
    return detail;
}

std::optional<StoreCatalog> cached_catalog(WorkerState& state)
{
    auto owner = store_cache_owner(state);
    if (!owner)
        return std::nullopt;
    return store_cache::load_catalog(store_cache::cache_dir(state.store_manifest_path()), *owner);
}

std::optional<StoreFlowDetail> cached_flow(WorkerState& state, std::string_view slug)
{
    return store_cache::load_detail(store_cache::cache_dir(state.store_manifest_path()), slug);
}

}
