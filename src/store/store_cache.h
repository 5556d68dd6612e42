#pragma once

// The local caches of the catalog and of flow details, so the store screen can show the last known state at once,
// and the detail prefetch that keeps the detail cache in step with the catalog. The catalog cache belongs to one
// owner (the signed-in account, or the guest) and is never shown to another; details are cached per slug only.
//
// Layout, in `store-cache` beside the install manifest: `catalog.json` (a CatalogFile) and `flows/{slug}.json`
// (a StoreFlowDetail), both compact JSON, each written through ".{name}.tmp" and a rename.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "json/record.h"
#include "store/signed_download.h"
#include "store/store_records.h"

namespace zolta {

class WorkerState;

struct CatalogFile {
    // "acc:{account id}" or "guest".
    std::string owner;
    StoreCatalog catalog;

    static constexpr std::string_view json_name = "CatalogFile";
    static constexpr auto json_fields()
    {
        return json::fields(json::required("owner", &CatalogFile::owner), json::required("catalog", &CatalogFile::catalog));
    }
    bool operator==(CatalogFile const&) const = default;
};

// The owner of the cached catalog: "acc:{id}" of the account profile held by the central state, "guest" when
// none is held, nothing when its lock is broken (then the catalog is neither cached nor read from the cache).
std::optional<std::string> store_cache_owner(WorkerState& state);

}

ZOLTA_JSON_DECLARE_RECORD(zolta::CatalogFile)

namespace zolta::store {
struct StoreContext;
}

namespace zolta::store_cache {

// True while a detail prefetch task runs, so that at most one runs at a time.
inline constinit std::atomic<bool> PREFETCHING { false };

// `store-cache` in the folder of the install manifest.
std::filesystem::path cache_dir(std::filesystem::path const& manifest_path);

// `flows/{slug}.json` in the cache folder; nothing for an invalid slug.
std::optional<std::filesystem::path> detail_path(std::filesystem::path const& cache_dir, std::string_view slug);

// Missing, unreadable or unparsable files read as nothing, silently.
std::optional<StoreFlowDetail> load_detail(std::filesystem::path const& cache_dir, std::string_view slug);
void save_detail(std::filesystem::path const& cache_dir, StoreFlowDetail const& detail,
    store::DiagnosticSink const& diagnostic = store::write_stderr_line);

// The cached catalog when it belongs to `owner` (byte for byte).
std::optional<StoreCatalog> load_catalog(std::filesystem::path const& cache_dir, std::string_view owner);
void save_catalog(std::filesystem::path const& cache_dir, std::string_view owner, StoreCatalog const& catalog,
    store::DiagnosticSink const& diagnostic = store::write_stderr_line);

// Writes through ".{name}.tmp" beside the target and a rename, creating the folder first.
Result<void> write_atomic(std::filesystem::path const& target, std::string_view bytes);

// The slugs, in catalog order, whose cached detail is missing or differs from the entry by "{updated_at}|{current
// version}".
std::vector<std::string> slugs_needing_details(std::filesystem::path const& cache_dir,
    std::vector<StoreFlowSummary> const& flows);

// Starts one background task that fetches, one after the other, the details that need it, unless none does or a
// prefetch already runs.
void spawn_prefetch_details(store::StoreContext const& context, std::filesystem::path const& cache_dir,
    std::string const& session_cookie, std::vector<StoreFlowSummary> const& flows);

}
