#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "state/account_profile.h"
#include "store/store_cache.h"
#include "store/store_catalog.h"
#include "store/store_covers.h"
#include "store_fixture.h"

namespace {

class StoreCatalogTest : public StoreFixture {
protected:
    // Derived from the manifest path on each call, so it can be used only after SetUp has filled
    // state.
    std::filesystem::path cache() const { return zolta::store_cache::cache_dir(state->store_manifest_path()); }
};

TEST_F(StoreCatalogTest, CatalogIsCachedForItsOwnerAndDetailsArePrefetched)
{
    // The cover address is published without a host or a leading slash; the check below expects it
    // to come back as a full address under the server's base URL.
    publish("demo", { "1.0.0" }, { { "cover_image_url", "covers/demo.png" } });
    publish("other", { "2.0.0" });

    auto catalog = zolta::store::fetch_catalog(context);
    ASSERT_TRUE(catalog) << catalog.error().display();
    ASSERT_EQ(catalog->flows.size(), 2u);
    EXPECT_EQ(catalog->flows[0].cover_image_url, server->base_url() + "/covers/demo.png");
    EXPECT_EQ(zolta::store::cached_catalog(*state), *catalog);
    // Both details were fetched once by the prefetch; a second catalog fetch finds them current.
    EXPECT_TRUE(zolta::store::cached_flow(*state, "demo"));
    EXPECT_TRUE(zolta::store::cached_flow(*state, "other"));
    ASSERT_TRUE(zolta::store::fetch_catalog(context));
    EXPECT_EQ(server->requests_to("/api/store/flows/demo").size(), 1u);
    // The prefetch has run to its end by the time fetch_catalog returns, so the flag must be down
    // again.
    EXPECT_FALSE(zolta::store_cache::PREFETCHING.load());

    // Signing in changes the owner: the guest's copy is not shown, and the next fetch replaces it.
    ASSERT_TRUE(state->account_profile().set(zolta::AccountProfile { "u_7", "a@b.c", std::nullopt }));
    EXPECT_FALSE(zolta::store::cached_catalog(*state));
    ASSERT_TRUE(zolta::store::fetch_catalog(context));
    EXPECT_TRUE(zolta::store::cached_catalog(*state));
    // An unreadable file becomes an empty string, in which find returns npos, so a missing catalog
    // fails this check as well. The owner of a signed-in copy is the account id behind the prefix
    // "acc:".
    EXPECT_NE(zolta::read_file(cache() / "catalog.json").value_or("").find(R"("owner":"acc:u_7")"), std::string::npos);
}

TEST_F(StoreCatalogTest, ABrokenProfileLockStillAnswersButCachesNothing)
{
    publish("demo", { "1.0.0" });
    // From here the profile cannot be read, so there is no owner to store a copy for. The fetch
    // must still succeed, and the file must stay absent rather than be written with a wrong owner.
    state->account_profile().break_for_testing();
    ASSERT_TRUE(zolta::store::fetch_catalog(context));
    EXPECT_FALSE(std::filesystem::exists(cache() / "catalog.json"));
    EXPECT_FALSE(zolta::store::cached_catalog(*state));
}

TEST_F(StoreCatalogTest, FailedFetchesLeaveTheCachesAlone)
{
    server->script({ { "route", "GET /api/store/flows" }, { "status", 502 }, { "body", "<html>" }, { "content_type", "text/html" } });
    auto catalog = zolta::store::fetch_catalog(context);
    ASSERT_FALSE(catalog);
    // Nothing follows the colon: the HTML body of the failed answer is not carried into the
    // message.
    EXPECT_EQ(catalog.error().display(), "HTTP 502: ");
    // Not even the folder exists, so a failed fetch stops before it prepares the cache.
    EXPECT_FALSE(std::filesystem::exists(cache()));

    auto missing = zolta::store::fetch_flow(context, "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "Không tìm thấy flow trên kho.");
    // A slash, a dot and an empty slug get a different message from the unknown slug above, which
    // shows that they are refused for their form and not because the store lacks them.
    for (auto const* slug : { "a/b", "a.b", "" }) {
        auto refused = zolta::store::fetch_flow(context, slug);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), "slug không hợp lệ.");
    }
}

TEST_F(StoreCatalogTest, ADetailIsCachedUnderItsOwnSlug)
{
    // The scripted answer names "renamed" whatever slug is in the address, so the requested slug
    // and the answered slug differ.
    server->script({ { "route", "GET /api/store/flows/{slug}" },
        { "json", { { "slug", "renamed" }, { "name", "N" }, { "category", "c" }, { "updated_at", "t" }, { "versions", nlohmann::json::array() } } } });
    auto detail = zolta::store::fetch_flow(context, "asked");
    ASSERT_TRUE(detail) << detail.error().display();
    EXPECT_TRUE(zolta::store::cached_flow(*state, "renamed"));
    EXPECT_FALSE(zolta::store::cached_flow(*state, "asked"));
}

TEST_F(StoreCatalogTest, CoversAreStoredForInstalledFlowsOnly)
{
    // A flow file in the user's folder is what makes a slug count as installed. "notinstalled" and
    // "nocover" get none.
    std::ofstream(flow_file("big")) << "{}";
    std::ofstream(flow_file("huge")) << "{}";
    std::ofstream(flow_file("svg")) << "{}";
    std::ofstream(flow_file("empty")) << "{}";
    std::ofstream(flow_file("page")) << "{}";
    std::ofstream(flow_file("gone")) << "{}";
    std::ofstream(flow_file("cached")) << "{}";
    std::filesystem::create_directories(state->flow_covers_dir() / "store");
    // This cover is a .png while the list below offers a JPEG for the same slug, so a needless
    // download would show up as another file type and as one more request.
    std::ofstream(state->flow_covers_dir() / "store" / "cached.png") << "png";

    auto cover = [](std::string const& query) { return "/covers/c?" + query; };
    std::vector<zolta::StoreFlowSummary> flows;
    auto add = [&](std::string slug, std::optional<std::string> address) {
        zolta::StoreFlowSummary flow;
        flow.slug = std::move(slug);
        if (address)
            flow.cover_image_url = server->base_url() + *address;
        flows.push_back(flow);
    };
    // The type decodes to "Image/JPEG; q=1", so letter case and parameters must not matter, and
    // the file still ends in .jpg. The size is 5 * 1024 * 1024 = 5242880 bytes, the largest
    // accepted here; "huge" is one byte over and is refused.
    add("big", cover("type=Image/JPEG%3B%20q%3D1&size=5242880"));
    add("huge", cover("type=image/png&size=5242881"));
    add("svg", cover("type=image/svg%2Bxml"));
    add("empty", cover("type=image/png&size=0"));
    // Said to be a picture, but its bytes are not one (an error page served as image/png).
    add("page", cover("type=image/png&text=1"));
    add("gone", "/nowhere");
    add("cached", cover("type=image/jpeg"));
    add("notinstalled", cover("type=image/png"));
    add("nocover", std::nullopt);

    auto stored = zolta::store_covers::cache_missing_store_covers(flows, state->user_flows_dir(), state->flow_covers_dir(),
        context.diagnostic);
    // Only "big" is stored: five flows fail, "cached" already has its cover, "notinstalled" has no
    // flow file and "nocover" has no address.
    EXPECT_EQ(stored, 1u);
    EXPECT_EQ(zolta::store_covers::cached_store_cover(state->flow_covers_dir(), "big"), state->flow_covers_dir() / "store" / "big.jpg");
    EXPECT_EQ(std::filesystem::file_size(state->flow_covers_dir() / "store" / "big.jpg"), 5242880u);
    EXPECT_EQ(zolta::store_covers::cached_store_cover(state->flow_covers_dir(), "cached"), state->flow_covers_dir() / "store" / "cached.png");
    EXPECT_FALSE(zolta::store_covers::cached_store_cover(state->flow_covers_dir(), "notinstalled"));

    auto const lines = diagnostics_copy();
    // One line for each failed download, in the order of the list. Flows that are skipped say
    // nothing.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "[store-covers] huge: unexpected size 5242881\n");
    EXPECT_EQ(lines[1], "[store-covers] svg: not an image\n");
    EXPECT_EQ(lines[2], "[store-covers] empty: unexpected size 0\n");
    EXPECT_EQ(lines[3], "[store-covers] page: not an image\n");
    EXPECT_EQ(lines[4], "[store-covers] gone: HTTP 404 Not Found\n");
    // The five requests are big, huge, svg, empty and page. "gone" asks for another path, and the
    // last three flows are never requested.
    EXPECT_EQ(server->requests_to("/covers/c").size(), 5u);
    EXPECT_FALSE(zolta::store_covers::cached_store_cover(state->flow_covers_dir(), "page"));
}

TEST_F(StoreCatalogTest, TheCoverTaskSignalsOnlyWhenItStoredACover)
{
    std::ofstream(flow_file("demo")) << "{}";
    zolta::StoreFlowSummary flow;
    flow.slug = "demo";
    flow.cover_image_url = server->base_url() + "/covers/demo?type=image/webp";
    zolta::store_covers::spawn_cache_store_covers(context, std::vector { flow });
    // The second run finds the cover stored by the first, stores nothing and so emits nothing,
    // which leaves a single event.
    zolta::store_covers::spawn_cache_store_covers(context, std::vector { flow });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "flow-covers-updated");
    EXPECT_TRUE(events[0].second.is_null());

    // Without a list the task fetches the catalog itself; an unreachable store is one line.
    environment.set("ZOLTA_ACCOUNT_API_URL", "http://127.0.0.1:1");
    zolta::store_covers::spawn_cache_store_covers(context, std::nullopt);
    auto const lines = diagnostics_copy();
    // The count covers the whole test, so it also shows that the two runs above wrote no
    // diagnostics.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[store-covers] cannot list store: Lỗi mạng: ")) << lines[0];
    EXPECT_EQ(events.size(), 1u);
}

}
