/*
 * Checks the on-disk cache of the store's catalog and flow details, and the background task that
 * fills it. Records built by summary and detail are saved and loaded again, or compared to find
 * which details are out of date. Saving returns no error to the caller: failures go to a
 * diagnostic sink, which the fixture collects in a log, so an empty log is part of what success
 * means. The prefetch test replaces the context's spawn function with a list, which lets it decide
 * when a task runs or is dropped.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.h"
#include "json/record.h"
#include "store/store_cache.h"
#include "store/store_context.h"
#include "support/temp_dir.h"

namespace {

using zolta::StoreCatalog;
using zolta::StoreFlowDetail;
using zolta::StoreFlowSummary;
namespace store_cache = zolta::store_cache;

// Sets the fields that the freshness check depends on and gives the name and category fixed
// values.
StoreFlowSummary summary(std::string slug, std::string updated_at, std::string latest_version)
{
    StoreFlowSummary flow;
    flow.slug = std::move(slug);
    flow.name = "Name";
    flow.category = "c";
    flow.updated_at = std::move(updated_at);
    flow.latest_version = std::move(latest_version);
    return flow;
}

// Versions keep the order they are given in. An empty list is allowed and stands for a cached
// detail without any version.
StoreFlowDetail detail(std::string slug, std::string updated_at, std::vector<std::string> versions)
{
    StoreFlowDetail made;
    made.slug = std::move(slug);
    made.name = "Name";
    made.category = "c";
    made.updated_at = std::move(updated_at);
    for (auto& version : versions)
        made.versions.push_back({ std::move(version), std::nullopt, "p" });
    return made;
}

class StoreCacheTest : public ::testing::Test {
protected:
    // Not created by the fixture, so the first save in a test has to make the folder.
    std::filesystem::path cache() const { return temp / "store-cache"; }

    TempDir temp;
    std::vector<std::string> log;
    // Copies each line into the log, because a string_view need not stay valid after the call.
    zolta::store::DiagnosticSink sink = [this](std::string_view line) { log.emplace_back(line); };
};

TEST_F(StoreCacheTest, CatalogIsReturnedOnlyToItsOwner)
{
    StoreCatalog catalog { { summary("demo", "t", "1") } };
    store_cache::save_catalog(cache(), "guest", catalog, sink);
    EXPECT_EQ(store_cache::load_catalog(cache(), "guest"), catalog);
    EXPECT_FALSE(store_cache::load_catalog(cache(), "acc:u_1"));
    // The first 24 characters show that the owner is stored in the file, ahead of the catalog.
    EXPECT_EQ(zolta::read_file(cache() / "catalog.json").value_or("").substr(0, 24), R"({"owner":"guest","catalo)");

    // There is one catalog file, not one per owner, so this save replaces the guest's copy.
    store_cache::save_catalog(cache(), "acc:u_1", catalog, sink);
    EXPECT_FALSE(store_cache::load_catalog(cache(), "guest"));
    EXPECT_EQ(store_cache::load_catalog(cache(), "acc:u_1"), catalog);
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(std::filesystem::exists(cache() / ".catalog.json.tmp"));
}

TEST_F(StoreCacheTest, DamagedCatalogFilesReadAsNothing)
{
    std::filesystem::create_directories(cache());
    // The first two name the right owner, so they are turned down for their shape and not for who
    // asks.
    for (auto const* text : { R"({"owner":"guest","catalog":{}})", R"({"owner":"guest"})", "not json", "" }) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the load.
        std::ofstream(cache() / "catalog.json", std::ios::trunc) << text;
        EXPECT_FALSE(store_cache::load_catalog(cache(), "guest")) << text;
    }
}

TEST_F(StoreCacheTest, DetailsAreCachedUnderValidSlugsOnly)
{
    // A slug becomes part of a file name, so one that could climb out of the folder gets no path
    // at all. The next check refuses 65 characters as too long.
    EXPECT_FALSE(store_cache::detail_path(cache(), "../x"));
    EXPECT_FALSE(store_cache::detail_path(cache(), std::string(65, 'a')));
    EXPECT_EQ(store_cache::detail_path(cache(), "demo"), cache() / "flows" / "demo.json");

    store_cache::save_detail(cache(), detail("demo", "t", { "1" }), sink);
    // A bad slug is skipped in silence: nothing can be loaded for it afterwards, and the log stays
    // empty.
    store_cache::save_detail(cache(), detail("_bad", "t", { "1" }), sink);
    EXPECT_EQ(store_cache::load_detail(cache(), "demo"), detail("demo", "t", { "1" }));
    EXPECT_FALSE(store_cache::load_detail(cache(), "_bad"));
    EXPECT_TRUE(log.empty());
}

TEST_F(StoreCacheTest, AFailedWriteIsLoggedOnce)
{
    // A file where the cache folder should be makes every write fail.
    std::ofstream(temp / "blocked") << "x";
    store_cache::save_catalog(temp / "blocked", "guest", StoreCatalog {}, sink);
    store_cache::save_detail(temp / "blocked", detail("demo", "t", {}), sink);
    // One line per failed save, and the second save is still attempted after the first has failed.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].starts_with("[store-cache] save catalog: ")) << log[0];
    EXPECT_TRUE(log[1].starts_with("[store-cache] save demo: ")) << log[1];
    EXPECT_TRUE(log[1].ends_with("\n"));
}

TEST_F(StoreCacheTest, PrefetchPicksMissingAndChangedDetails)
{
    store_cache::save_detail(cache(), detail("same", "t1", { "2", "1" }), sink);
    store_cache::save_detail(cache(), detail("newversion", "t1", { "1" }), sink);
    store_cache::save_detail(cache(), detail("newtime", "t1", { "1" }), sink);
    store_cache::save_detail(cache(), detail("noversions", "t1", {}), sink);
    // Against the cached details, newversion has a newer latest version (2, not 1), newtime a
    // later update time (t2, not t1), and noversions a cached list without the latest version. The
    // entry for same agrees in both and is the one left out.
    std::vector<StoreFlowSummary> const flows = { summary("missing", "t1", "1"), summary("same", "t1", "2"),
        summary("newversion", "t1", "2"), summary("newtime", "t2", "1"), summary("noversions", "t1", "1"),
        summary(std::string(65, 'a'), "t", "1"), summary("_under", "t", "1") };
    // The result follows the order of the input. Invalid slugs can have no cached detail, so they
    // count as missing here; the prefetch task is what turns them down.
    EXPECT_EQ(store_cache::slugs_needing_details(cache(), flows),
        (std::vector<std::string> { "missing", "newversion", "newtime", "noversions", std::string(65, 'a'), "_under" }));
}

TEST_F(StoreCacheTest, AtMostOnePrefetchTaskRunsAtATime)
{
    std::vector<std::function<void(std::stop_token)>> started;
    zolta::store::StoreContext context;
    // Tasks are stored and not run, so the test can look at the flag before, during and after a
    // task's life.
    context.spawn = [&](std::function<void(std::stop_token)> task) { started.push_back(std::move(task)); };
    context.diagnostic = sink;
    // Invalid slugs fail before any request, so the task runs without a server.
    std::vector<StoreFlowSummary> const flows = { summary("_a", "t", "1") };

    // The flag is shared by the whole process, so a value left set by another test would make the
    // first call below do nothing.
    ASSERT_FALSE(store_cache::PREFETCHING.load());
    store_cache::spawn_prefetch_details(context, cache(), "", flows);
    // The flag is already set by the first call, so this one returns without starting a task.
    store_cache::spawn_prefetch_details(context, cache(), "", flows);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(store_cache::PREFETCHING.load());

    started.front()(std::stop_token {});
    EXPECT_FALSE(store_cache::PREFETCHING.load());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "[store-cache] prefetch _a: slug không hợp lệ.\n");

    // A task dropped without running gives the flag back.
    store_cache::spawn_prefetch_details(context, cache(), "", flows);
    EXPECT_TRUE(store_cache::PREFETCHING.load());
    // Also destroys the task that has already run. The second one never ran, so its destruction is
    // what has to clear the flag.
    started.clear();
    EXPECT_FALSE(store_cache::PREFETCHING.load());

    // Nothing to fetch starts nothing and leaves the flag alone.
    store_cache::save_detail(cache(), detail("ok", "t", { "1" }), sink);
    // Time and version match the detail just saved, so no slug needs fetching.
    store_cache::spawn_prefetch_details(context, cache(), "", { summary("ok", "t", "1") });
    EXPECT_TRUE(started.empty());
}

}
