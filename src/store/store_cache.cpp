/*
 * Keeps store data on disk as JSON and refreshes stale flow details in the background. Loads turn
 * a missing file, a parse failure or a foreign owner into an empty result, while failed saves only
 * reach the diagnostic sink, so the cache never makes its caller fail. Saves of both kinds go
 * through write_atomic. The prefetch compares the catalog with the cached details, claims the
 * process-wide PREFETCHING flag, then fetches and saves slug by slug on a spawned task.
 */
#include "store/store_cache.h"

#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "core/files.h"
#include "core/text.h"
#include "json/record_codec.h"
#include "state/worker_state.h"
#include "store/store_catalog.h"
#include "store/store_context.h"
#include "store/store_names.h"

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::CatalogFile)

namespace zolta {

std::optional<std::string> store_cache_owner(WorkerState& state)
{
    auto profile = state.account_profile().lock();
    if (!profile)
        return std::nullopt;
    // The id is copied into the result while the profile's lock is still held, so the reference
    // does not outlive the guard.
    if (auto const& held = **profile)
        return fmt::format("acc:{}", held->id);
    return std::string("guest");
}

}

namespace zolta::store_cache {

namespace {

constexpr std::string_view CATALOG_FILE_NAME = "catalog.json";

// The claim on PREFETCHING held by one prefetch task. The task gives the flag back after its last slug; a task
// that is dropped without running (the application is stopping) gives it back when it is destroyed.
class PrefetchClaim {
public:
    PrefetchClaim() = default;
    PrefetchClaim(PrefetchClaim const&) = delete;
    PrefetchClaim& operator=(PrefetchClaim const&) = delete;
    ~PrefetchClaim()
    {
        if (!m_released)
            PREFETCHING.store(false);
    }

    void release()
    {
        // Set so that the destructor, which may run later, does not clear the flag again after
        // another prefetch has taken it.
        m_released = true;
        PREFETCHING.store(false);
    }

private:
    bool m_released { false };
};

std::string detail_version_key(std::string_view updated_at, std::string_view version)
{
    return fmt::format("{}|{}", updated_at, version);
}

}

std::filesystem::path cache_dir(std::filesystem::path const& manifest_path)
{
    return manifest_path.parent_path() / "store-cache";
}

std::optional<std::filesystem::path> detail_path(std::filesystem::path const& cache_dir, std::string_view slug)
{
    // The slug becomes a file name, so it is checked before any path is built; loads and saves
    // both rely on this.
    if (!store::is_valid_slug(slug))
        return std::nullopt;
    return cache_dir / "flows" / fmt::format("{}.json", slug);
}

std::optional<StoreFlowDetail> load_detail(std::filesystem::path const& cache_dir, std::string_view slug)
{
    auto path = detail_path(cache_dir, slug);
    if (!path)
        return std::nullopt;
    auto text = read_file(*path);
    if (!text)
        return std::nullopt;
    auto detail = json::parse_record<StoreFlowDetail>(*text);
    if (!detail)
        return std::nullopt;
    return std::move(*detail);
}

void save_detail(std::filesystem::path const& cache_dir, StoreFlowDetail const& detail,
    store::DiagnosticSink const& diagnostic)
{
    // The file is named by the slug inside the detail, and an invalid one is dropped without a
    // diagnostic.
    auto path = detail_path(cache_dir, detail.slug);
    if (!path)
        return;
    if (auto written = write_atomic(*path, json::to_json_text(detail)); !written)
        diagnostic(fmt::format("[store-cache] save {}: {}\n", detail.slug, written.error()));
}

std::optional<StoreCatalog> load_catalog(std::filesystem::path const& cache_dir, std::string_view owner)
{
    auto text = read_file(cache_dir / CATALOG_FILE_NAME);
    if (!text)
        return std::nullopt;
    auto file = json::parse_record<CatalogFile>(*text);
    // One file serves all owners, so a save for one replaces the other's. With "acc:7" stored, a
    // load for "guest" finds nothing.
    if (!file || file->owner != owner)
        return std::nullopt;
    return std::move(file->catalog);
}

void save_catalog(std::filesystem::path const& cache_dir, std::string_view owner, StoreCatalog const& catalog,
    store::DiagnosticSink const& diagnostic)
{
    CatalogFile const file { std::string(owner), catalog };
    if (auto written = write_atomic(cache_dir / CATALOG_FILE_NAME, json::to_json_text(file)); !written)
        diagnostic(fmt::format("[store-cache] save catalog: {}\n", written.error()));
}

Result<void> write_atomic(std::filesystem::path const& target, std::string_view bytes)
{
    auto const parent = target.parent_path();
    if (parent.empty())
        return fail("no parent");
    TRY(make_directories(parent));
    auto const file_name = target.filename();
    auto const& name = file_name.native();
    // The name goes into formatted text, so one that is empty or not UTF-8 is replaced by "cache";
    // "catalog.json" gives ".catalog.json.tmp".
    std::string const shown_name = name.empty() || !is_valid_utf8(name) ? std::string("cache") : name;
    auto const temporary = parent / fmt::format(".{}.tmp", shown_name);
    TRY(write_file_in_place(temporary, bytes));
    std::error_code error;
    // Runs only after the whole text was written, so a failed write leaves the old target in
    // place. The temporary file shares the target's folder, which keeps the rename within one
    // directory.
    std::filesystem::rename(temporary, target, error);
    if (error)
        return fail(os_error_text(error.value()));
    return {};
}

std::vector<std::string> slugs_needing_details(std::filesystem::path const& cache_dir,
    std::vector<StoreFlowSummary> const& flows)
{
    std::vector<std::string> picked;
    for (auto const& flow : flows) {
        // An invalid slug also loads as nothing and is therefore picked; get_flow later refuses it
        // and the task logs that.
        auto cached = load_detail(cache_dir, flow.slug);
        bool needed = !cached;
        if (cached) {
            // The first entry of versions is taken as the current one. A cached "T1|1.0" against a
            // catalog entry "T1|1.1" is fetched again; with no versions the key is "T1|", which
            // matches only an empty latest_version.
            std::string_view const cached_version = cached->versions.empty() ? std::string_view {} : cached->versions.front().version;
            needed = detail_version_key(cached->updated_at, cached_version)
                != detail_version_key(flow.updated_at, flow.latest_version);
        }
        if (needed)
            picked.push_back(flow.slug);
    }
    return picked;
}

void spawn_prefetch_details(store::StoreContext const& context, std::filesystem::path const& cache_dir,
    std::string const& session_cookie, std::vector<StoreFlowSummary> const& flows)
{
    auto picked = slugs_needing_details(cache_dir, flows);
    if (picked.empty())
        return;
    // The exchange tests and takes the flag in one step. The claim must be made only after winning
    // it, since its destructor clears the flag whoever set it.
    if (PREFETCHING.exchange(true))
        return;
    auto diagnostic = context.diagnostic;
    auto claim = std::make_shared<PrefetchClaim>();
    // The task may outlive this call, so it owns copies of the cookie, folder and sink. Copies of
    // the closure share one claim, whose destructor runs with the last of them.
    context.spawn([claim, picked = std::move(picked), cookie = session_cookie, cache_dir, diagnostic](std::stop_token) {
        for (auto const& slug : picked) {
            auto detail = store::get_flow(cookie, slug);
            // A failed slug is logged and the loop goes on; it stays stale and is picked again by
            // a later prefetch.
            if (detail)
                save_detail(cache_dir, *detail, diagnostic);
            else
                diagnostic(fmt::format("[store-cache] prefetch {}: {}\n", slug, detail.error().display()));
        }
        claim->release();
    });
}

}
