/*
 * Checks the two questions asked before an update: which installed flows have a newer version, and
 * what warnings a given version would bring. check_updates sends the slugs and versions in the
 * manifest to the store and works signed out, while preview_update needs a session, downloads the
 * signed version and has the worker validate it without saving. Both are driven through the
 * fixture's store server and scripted worker, whose replies and session cookie the tests change
 * between calls.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/flow_updates.h"
#include "store/install_manifest.h"
#include "store/store_install.h"
#include "store_fixture.h"

namespace {

class StoreUpdatesTest : public StoreFixture { };

TEST_F(StoreUpdatesTest, NothingInstalledAsksNothing)
{
    // Signed out as well, so the empty success cannot depend on a session.
    session_cookie.reset();
    auto updates = zolta::store::check_updates(context);
    ASSERT_TRUE(updates);
    EXPECT_TRUE(updates->empty());
    EXPECT_TRUE(server->requests_to("/api/store/flows/check-updates").empty());
}

TEST_F(StoreUpdatesTest, InstalledVersionsAreSentAndNewerOnesAnswered)
{
    // Overrides the version entry so that it has no changelog and may not be updated to. Both
    // facts have to come through in the answer below.
    publish("beta", { "2.0.0" }, { { "versions", { { { "version", "2.0.0" }, { "published_at", "p" }, { "can_update", false } } } } });
    publish("alpha", { "1.0.0" });
    // Only manifest entries are written, with no flow files, so the check works from the manifest
    // alone. Beta is added before alpha, yet the request below lists alpha first: the entries are
    // sent in slug order.
    ASSERT_TRUE(zolta::store::write_manifest_entry(state->store_manifest_path(), "beta", { "beta", "1.0.0", 1, "h" }));
    ASSERT_TRUE(zolta::store::write_manifest_entry(state->store_manifest_path(), "alpha", { "alpha", "1.0.0", 1, "h" }));
    session_cookie.reset();

    auto updates = zolta::store::check_updates(context);
    ASSERT_TRUE(updates) << updates.error().display();
    // Alpha is installed at its newest version, 1.0.0, and so is left out. Beta goes from 1.0.0 to
    // 2.0.0 and is listed even though can_update is false.
    ASSERT_EQ(updates->size(), 1u);
    EXPECT_EQ((*updates)[0].slug, "beta");
    EXPECT_EQ((*updates)[0].latest_version, "2.0.0");
    EXPECT_EQ((*updates)[0].changelog, std::nullopt);
    EXPECT_EQ((*updates)[0].can_update, false);

    auto sent = server->requests_to("/api/store/flows/check-updates");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["body"], R"({"flows":[{"slug":"alpha","version":"1.0.0"},{"slug":"beta","version":"1.0.0"}]})");
    // Signed out, the request carries no session.
    EXPECT_TRUE(carries_no_session(sent[0])) << sent[0].dump();

    // This entry has nothing but a slug and a version. It makes the whole answer unreadable; it is
    // neither skipped nor filled in with defaults.
    server->script({ { "route", "POST /api/store/flows/check-updates" }, { "json", { { "updates", { { { "slug", "a" }, { "latest_version", "2" } } } } } } });
    auto unreadable = zolta::store::check_updates(context);
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().display().starts_with("Không đọc được phản hồi từ kho: ")) << unreadable.error().display();
}

TEST_F(StoreUpdatesTest, PreviewValidatesTheExactVersionWithTheWorker)
{
    publish("demo", { "1.1.0", "1.0.0" });
    worker->set_validate_reply({ 200, R"({"warnings":[{"code":"SEC_NET","message":"calls out"}]})" });
    auto warnings = zolta::store::preview_update(context, "demo", "1.0.0");
    ASSERT_TRUE(warnings) << warnings.error();
    ASSERT_EQ(warnings->size(), 1u);
    EXPECT_EQ((*warnings)[0].code, "SEC_NET");
    // The worker's warning has no hint, which is read as empty text and not as an error.
    EXPECT_EQ((*warnings)[0].hint, "");
    auto validated = worker->requests_to("/runner/validate");
    ASSERT_EQ(validated.size(), 1u);
    auto body = nlohmann::json::parse(validated[0]["body"].get<std::string>());
    // The older version was asked for, so the flow sent to the worker must be that one and not the
    // newest.
    EXPECT_EQ(body["flow"]["version"], "1.0.0");
    // The flow is the only key. The overwrite field belongs to the save route and has no place in
    // a validation.
    EXPECT_EQ(body.size(), 1u);
    // Nothing is installed by a preview.
    EXPECT_FALSE(std::filesystem::exists(flow_file("demo")));
}

TEST_F(StoreUpdatesTest, PreviewFailuresNameTheirStep)
{
    publish("demo", { "1.0.0" });
    struct Case {
        std::string name;
        // Brings about the failure just before the call, on top of the healthy setup that the loop
        // restores.
        std::function<void()> arrange;
        std::string slug;
        std::string version;
        std::string message;
    };
    // The cases follow the steps of a preview: session, slug and version, download, validation. A
    // bad slug and a bad version share one message, and an HTTP failure of the worker is reported
    // with its status and not with its body.
    Case const cases[] = {
        { "signed out", [this] { session_cookie.reset(); }, "demo", "1.0.0", "Chưa đăng nhập." },
        { "empty version", [] {}, "demo", "", "slug hoặc version không hợp lệ." },
        { "long version", [] {}, "demo", std::string(33, '1'), "slug hoặc version không hợp lệ." },
        { "bad slug", [] {}, "de/mo", "1", "slug hoặc version không hợp lệ." },
        { "other slug signed",
            [this] {
                server->script({ { "route", "GET /api/store/flows/{slug}/download" },
                    { "json", server->sign(R"({"slug":"other","version":"1.0.0","kind":"zolta-store-flow/v1","flow":{}})") } });
            },
            "demo", "1.0.0", "Không tải được bản xem trước: Bản flow tải về không có chữ ký hợp lệ" },
        { "worker 500", [this] { worker->set_validate_reply({ 500, R"({"detail":"x"})" }); }, "demo", "1.0.0",
            "Không kiểm được cảnh báo an toàn (HTTP 500 Internal Server Error)." },
        { "worker 422", [this] { worker->set_validate_reply({ 422, "{}" }); }, "demo", "1.0.0",
            "Không kiểm được cảnh báo an toàn (HTTP 422 Unprocessable Entity)." },
        { "worker unreadable", [this] { worker->set_validate_reply({ 200, "nope" }); }, "demo", "1.0.0",
            "Kết quả kiểm cảnh báo không đọc được: " },
    };
    for (auto const& entry : cases) {
        // Restored for each case, as arrange changes state that the cases share: without this, the
        // cookie dropped by "signed out" would make the later cases fail at that step too. The
        // scripted download is not reset, so it has to serve one request only for the worker cases
        // to get the published flow again.
        session_cookie = "zolta_session=s_1";
        worker->set_validate_reply({ 200, "{}" });
        entry.arrange();
        auto warnings = zolta::store::preview_update(context, entry.slug, entry.version);
        ASSERT_FALSE(warnings) << entry.name;
        EXPECT_TRUE(warnings.error().starts_with(entry.message)) << entry.name << ": " << warnings.error();
    }

    session_cookie = "zolta_session=s_1";
    worker->set_validate_reply({ 200, "{}" });
    // Proves that the healthy setup does succeed, so the failures above come from their arrange
    // step. A reply without a warnings key means no warnings.
    auto none = zolta::store::preview_update(context, "demo", "1.0.0");
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
}

}
