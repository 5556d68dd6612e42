/*
 * Runs the store's install path from download to record. The fixture's store server hands out
 * signed flow versions, install_flow checks one and posts it to a scripted worker, and the tests
 * then read the flow file, the manifest, the backups, the edit history and the requests that both
 * servers logged. The tests share one context, state, session cookie and user flows folder from
 * the fixture, so the order of publish, write_flow and install within a test decides which case it
 * reaches. Refusals are checked twice over: by the error returned, and by what was left untouched.
 */
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/document_memory.h"
#include "core/files.h"
#include "flows/flow_edits.h"
#include "flows/flow_trust.h"
#include "store/install_manifest.h"
#include "store/store_backups.h"
#include "store/store_covers.h"
#include "store/store_install.h"
#include "store_fixture.h"
#include "support/passing_failures.h"

namespace {

using zolta::store::StoreError;
using zolta::store::StoreErrorKind;

class StoreInstallTest : public StoreFixture {
protected:
    // Returns the result instead of asserting on it, so that a test can examine a refusal as well
    // as a success. With no version given, the newest published one is installed: 1.1.0 when 1.1.0
    // and 1.0.0 are published.
    zolta::store::StoreResult<zolta::InstalledEntry> install(std::string const& slug, bool overwrite,
        std::optional<std::string_view> version = std::nullopt)
    {
        return zolta::store::install_flow(context, slug, version, overwrite);
    }

    // Puts text in the flow's file without going through the store, so the manifest learns nothing
    // of it. After an install this makes a local edit; before one it makes a file that the store
    // never installed. Binary mode keeps the bytes exact, as later checks compare backups with the
    // same text.
    void write_flow(std::string const& slug, std::string const& text)
    {
        std::ofstream(flow_file(slug), std::ios::trunc | std::ios::binary) << text;
    }

    std::size_t backup_count(std::string const& slug)
    {
        return zolta::store::list_backups(state->user_flows_dir(), slug).size();
    }

    // A history that cannot be listed counts as 0, so a test that needs a kept edit compares with
    // 1.
    std::size_t edit_count(std::string const& slug)
    {
        auto edits = zolta::flow_edits::list_edits(state->user_flows_dir(), slug);
        return edits ? edits->size() : 0;
    }
};

TEST_F(StoreInstallTest, AFirstInstallSavesThroughTheWorkerAndRecordsTheFile)
{
    publish("demo", { "1.1.0", "1.0.0" });
    // The extra "other" key checks that unknown fields in the worker's reply do not keep the
    // warnings from being read.
    worker->set_save_reply({ 200, R"({"warnings":[{"code":"SEC_EVAL","message":"runs code"}],"other":1})" });

    auto installed = install("demo", false);
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_EQ(installed->version, "1.1.0");
    EXPECT_EQ(installed->flow_id, "demo");
    EXPECT_FALSE(installed->locally_modified);
    ASSERT_EQ(installed->warnings.size(), 1u);
    EXPECT_EQ(installed->warnings[0].code, "SEC_EVAL");

    auto saves = worker->requests_to("/runner/flows/demo");
    ASSERT_EQ(saves.size(), 1u);
    auto const body = saves[0]["body"].get<std::string>();
    // The body is compared as text, not parsed, so the order of the two keys and the absence of
    // spaces are part of the check.
    EXPECT_TRUE(body.starts_with(R"({"flow":{)")) << body;
    EXPECT_TRUE(body.ends_with(R"(,"overwrite":false})")) << body;
    EXPECT_EQ(saves[0]["token"], state->worker_token());
    // A first install has nothing to check for running flows and nothing to back up.
    EXPECT_TRUE(worker->requests_to("/runner/runs").empty());
    EXPECT_EQ(backup_count("demo"), 0u);

    auto manifest = zolta::store::read_manifest(state->store_manifest_path()).value();
    ASSERT_EQ(manifest.count("demo"), 1u);
    EXPECT_EQ(manifest["demo"].version, "1.1.0");
    // The recorded hash has to match the bytes on disk after the worker's save, not the downloaded
    // text, which may be laid out differently.
    EXPECT_EQ(manifest["demo"].source_hash, zolta::sha256_hex(zolta::read_file(flow_file("demo")).value_or("")));
    EXPECT_EQ(manifest["demo"].installed_at, installed->installed_at);

    // Listing reads the state afresh, so this checks that the new record and the file agree,
    // beyond what the install call itself reported.
    auto listed = zolta::store::installed(*state).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0].locally_modified);

    auto downloads = server->requests_to("/api/store/flows/demo/download");
    ASSERT_EQ(downloads.size(), 1u);
    // The download is made with the user's session, unlike the cover task's listing in the last
    // test.
    EXPECT_EQ(downloads[0]["cookie"], "zolta_session=s_1");
}

// A store flow that the application could not read back once written (here: arrays nested 120 deep around
// 280,000 zeros, small as compact text and larger than a flow file may be once indented) is not installed: the
// worker is never asked to write it, so no unreadable file takes its id.
TEST_F(StoreInstallTest, AFlowThatCouldNotBeReadBackIsNotInstalled)
{
    nlohmann::json nodes = nlohmann::json::array();
    for (int index = 0; index < 280'000; ++index)
        nodes.push_back(0);
    // Starts at 1 because the array of zeros is itself the first level, so 119 wraps give 120.
    // json::array is spelled out since plain braces around a single JSON value may copy it instead
    // of wrapping it, depending on the compiler.
    for (int level = 1; level < 120; ++level)
        nodes = nlohmann::json::array({ std::move(nodes) });
    // The third argument overrides fields of the published entry; here it replaces the versions,
    // so that the download carries the huge flow.
    publish("huge", { "1.0.0" },
        { { "versions",
            { { { "version", "1.0.0" }, { "published_at", "2026-01-01" }, { "changelog", "notes" },
                { "flow", { { "id", "huge" }, { "version", "1.0.0" }, { "nodes", std::move(nodes) } } } } } } });

    auto installed = install("huge", false);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().display(), "Không cài được flow: the flow would be larger than 64 MiB once written");
    // The size has to be judged before the save request. A check made after it would find the file
    // already written.
    EXPECT_TRUE(worker->requests_to("/runner/flows/huge").empty());
    EXPECT_FALSE(std::filesystem::exists(flow_file("huge")));
    EXPECT_TRUE(zolta::store::read_manifest(state->store_manifest_path()).value().empty());
}

TEST_F(StoreInstallTest, ARequestedVersionIsInstalled)
{
    publish("demo", { "1.1.0", "1.0.0" });
    // Asks for the older of the two versions, since asking for 1.1.0 would give the same result as
    // asking for none.
    auto installed = install("demo", false, "1.0.0");
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_EQ(installed->version, "1.0.0");
    EXPECT_NE(zolta::read_file(flow_file("demo")).value_or("").find("1.0.0"), std::string::npos);
}

TEST_F(StoreInstallTest, RefusalsBeforeAnyNetworkAccess)
{
    // An empty version means that none is requested, and an empty cookie means signed out.
    struct Case {
        std::string slug;
        std::optional<std::string> version;
        std::optional<std::string> cookie;
        std::string message;
    };
    // A slug of 65 characters and a version of 33 are already too long. A slug may not begin with
    // an underscore or a hyphen, and a version may not hold a slash. The cases with a bad slug or
    // version are signed in, so that the missing session cannot be what refuses them.
    Case const cases[] = {
        { "demo", std::nullopt, std::nullopt, "Chưa đăng nhập." },
        { std::string(65, 'a'), std::nullopt, "zolta_session=s", "slug không hợp lệ." },
        { "_demo", std::nullopt, "zolta_session=s", "slug không hợp lệ." },
        { "-demo", std::nullopt, "zolta_session=s", "slug không hợp lệ." },
        { "demo", "1/2", "zolta_session=s", "version không hợp lệ." },
        { "demo", std::string(33, '1'), "zolta_session=s", "version không hợp lệ." },
    };
    for (auto const& entry : cases) {
        session_cookie = entry.cookie;
        // The view points into the case's own string, which outlives the call.
        std::optional<std::string_view> version;
        if (entry.version)
            version = *entry.version;
        auto installed = install(entry.slug, false, version);
        ASSERT_FALSE(installed) << entry.slug;
        EXPECT_EQ(installed.error().display(), entry.message);
    }
    // Covers the whole table at once: a single download request from one of the cases would fail
    // here.
    EXPECT_TRUE(server->requests_to("/api/store/flows/demo/download").empty());

    // The last case left a session cookie set, so the refusal below can come only from the error
    // in reading it. That error has to reach the user word for word.
    cookie_error = "Không truy cập được kho lưu trữ hệ thống: locked";
    auto installed = install("demo", false);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().display(), *cookie_error);
}

TEST_F(StoreInstallTest, DownloadFailuresEndTheInstallUnchanged)
{
    publish("demo", { "1.0.0" });
    struct Case {
        nlohmann::json script;
        std::string message;
    };
    // The signature on this envelope is genuine, but the signed content names the slug "other".
    // Installing it as "demo" has to fail because the slug inside does not match the one asked
    // for.
    auto const other_slug = server->sign(nlohmann::json { { "slug", "other" }, { "version", "1.0.0" },
        { "kind", "zolta-store-flow/v1" }, { "flow", nlohmann::json::object() } }
                                             .dump());
    // Only key_id is changed or removed; the signed content stays the same. The diagnostics below
    // blame the key in both cases, so the key is looked up before the slug is compared.
    auto foreign_key = other_slug;
    foreign_key["key_id"] = "somebody-else";
    auto no_key = other_slug;
    no_key.erase("key_id");
    // The three signature cases give the user the same message, and only the diagnostics tell them
    // apart. The "[]" body is valid JSON of the wrong shape, which counts as an unreadable reply
    // and not as a missing flow.
    Case const cases[] = {
        { { { "status", 401 }, { "body", "{}" } }, "Chưa đăng nhập." },
        { { { "status", 404 }, { "body", "{}" } }, "Không tìm thấy flow trên kho." },
        { { { "status", 500 }, { "json", { { "statusMessage", "Signer down" } } } }, "HTTP 500: Signer down" },
        { { { "status", 200 }, { "body", "[]" } }, "Không đọc được phản hồi từ kho: " },
        { { { "status", 200 }, { "json", other_slug } }, StoreError::bad_signature().display() },
        { { { "status", 200 }, { "json", foreign_key } }, StoreError::bad_signature().display() },
        { { { "status", 200 }, { "json", no_key } }, StoreError::bad_signature().display() },
        // A redirect to plain http is not followed, even to the store's own download.
        { { { "status", 302 }, { "headers", { { "Location", server->base_url() + "/api/store/flows/demo/download" } } },
              { "body", "" } },
            "Lỗi mạng: error following redirect for url (" },
    };
    for (auto const& entry : cases) {
        auto script = entry.script;
        script["route"] = "GET /api/store/flows/{slug}/download";
        server->script(script);
        auto installed = install("demo", false);
        ASSERT_FALSE(installed) << entry.message;
        // Only the beginning is compared, because some messages go on with details from the JSON
        // parser or the HTTP client.
        EXPECT_TRUE(installed.error().display().starts_with(entry.message)) << installed.error().display();
    }
    EXPECT_FALSE(std::filesystem::exists(flow_file("demo")));
    EXPECT_TRUE(worker->requests_to("/runner/flows/demo").empty());

    auto const lines = diagnostics_copy();
    // Three lines for eight cases: the signature failures are logged and the others are not. The
    // lines follow the order of the table.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "store: demo: chữ ký không hợp lệ, không cài\n");
    EXPECT_EQ(lines[1], "store: demo: khoá ký không nhận ra (Some(\"somebody-else\"))\n");
    EXPECT_EQ(lines[2], "store: demo: khoá ký không nhận ra (None)\n");
}

TEST_F(StoreInstallTest, ExistingFilesNeedOverwriteAndAreProtected)
{
    publish("demo", { "2.0.0", "1.0.0" });
    // There is no manifest entry for this file, so it counts as the user's own flow and the
    // refusal is a name clash.
    write_flow("demo", R"({"id":"demo","mine":true})");

    auto refused = install("demo", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), StoreError::name_clash("demo"));

    auto replaced = install("demo", true, "1.0.0");
    ASSERT_TRUE(replaced) << replaced.error().display();
    auto backups = zolta::store::list_backups(state->user_flows_dir(), "demo");
    ASSERT_EQ(backups.size(), 1u);
    // Without a manifest entry there is no version to label the backup with, so "local" stands in
    // its place.
    EXPECT_EQ(backups[0].version, "local");
    EXPECT_EQ(zolta::read_file(backups[0].path).value_or(""), R"({"id":"demo","mine":true})");

    // Installed and unchanged: an update without overwrite is refused, with overwrite it keeps no copies.
    auto again = install("demo", false);
    ASSERT_FALSE(again);
    // This kind is returned although the file has not been edited since its install, so a caller
    // cannot take it as proof of an edit.
    EXPECT_EQ(again.error().kind(), StoreErrorKind::LocallyModified);
    ASSERT_TRUE(install("demo", true));
    // The one backup is still that of the user's own file from the first replacement. Replacing an
    // unedited store file adds neither a backup nor a history entry.
    EXPECT_EQ(backup_count("demo"), 1u);
    EXPECT_EQ(edit_count("demo"), 0u);
    EXPECT_EQ(zolta::store::read_manifest(state->store_manifest_path()).value()["demo"].version, "2.0.0");
}

TEST_F(StoreInstallTest, UpdatingAnEditedFlowKeepsOneSnapshotAndOneBackup)
{
    publish("demo", { "1.0.0" });
    ASSERT_TRUE(install("demo", false));
    // The file no longer has the hash that the install recorded, which is what makes it an edited
    // flow.
    write_flow("demo", R"({"id":"demo","edited":true})");
    publish("demo", { "1.1.0", "1.0.0" });

    auto updated = install("demo", true);
    ASSERT_TRUE(updated) << updated.error().display();
    EXPECT_EQ(updated->version, "1.1.0");
    // The edit is kept in two places: as a snapshot in the edit history and as a backup file.
    EXPECT_EQ(edit_count("demo"), 1u);
    auto backups = zolta::store::list_backups(state->user_flows_dir(), "demo");
    ASSERT_EQ(backups.size(), 1u);
    // The backup carries the version that the edit was based on, not the one replacing it, while
    // its content is the edited text.
    EXPECT_EQ(backups[0].version, "1.0.0");
    EXPECT_EQ(zolta::read_file(backups[0].path).value_or(""), R"({"id":"demo","edited":true})");
}

TEST_F(StoreInstallTest, AnEditedFlowIsNotReplacedUnlessItsEditWasKept)
{
    publish("demo", { "1.0.0" });
    ASSERT_TRUE(install("demo", false));
    // An edit larger than what the documents' memory always grants.
    std::string const edited = R"({"id":"demo","pad":")" + std::string(zolta::SMALL_DOCUMENT_BYTES, 'x') + R"("})";
    write_flow("demo", edited);
    publish("demo", { "1.1.0", "1.0.0" });
    // The place where edits are recorded. A plain file put there keeps the history folder from
    // being made, so recording the edit fails.
    auto const history = zolta::flow_edits::history_root(state->user_flows_dir());

    // Each case sets up one obstacle, so the error can be traced to the step that met it.
    struct Case {
        char const* name;
        bool budget_held;
        bool history_blocked;
        std::string error;
    };
    Case const cases[] = {
        { "the edit cannot be read now", true, false,
            "Không đọc được file flow demo: " + std::string(zolta::NO_DOCUMENT_MEMORY) },
        { "the edit cannot be recorded", false, true, "Không lưu được bản sửa của demo: " },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        if (test.history_blocked)
            std::ofstream(history) << "a file where the edit history goes";
        // Declared outside the block below, so that the result outlives the memory scope it was
        // made in.
        zolta::store::StoreResult<zolta::InstalledEntry> updated;
        {
            // Order matters: held is declared after memory and so is released before it. Both are
            // gone before the checks, and the flow file is read there without the shortage.
            zolta::DocumentMemoryScope memory;
            std::optional<HeldBudget> held;
            if (test.budget_held)
                held.emplace();
            testing::internal::CaptureStderr();
            updated = install("demo", true);
            testing::internal::GetCapturedStderr();
        }
        // Removed before the first assertion, which would otherwise leave the test with the
        // blocking file in place. The final install also needs this path free.
        if (test.history_blocked)
            std::filesystem::remove(history);
        ASSERT_FALSE(updated);
        EXPECT_TRUE(updated.error().display().starts_with(test.error)) << updated.error().display();
        // Compared with == inside EXPECT_TRUE, so that a mismatch does not print both of these
        // large texts.
        EXPECT_TRUE(zolta::read_file(flow_file("demo")).value_or("") == edited);
        EXPECT_EQ(worker->requests_to("/runner/flows/demo").size(), 1u) << "only the first install was saved";
        EXPECT_EQ(backup_count("demo"), 0u);
    }

    // The same call goes through once the obstacles are gone, and the edit is then kept in both
    // places. The two refusals therefore lost nothing and left no state that blocks a retry.
    auto updated = install("demo", true);
    ASSERT_TRUE(updated) << updated.error().display();
    EXPECT_EQ(edit_count("demo"), 1u);
    EXPECT_EQ(backup_count("demo"), 1u);
}

TEST_F(StoreInstallTest, ADeletedInstalledFlowInstallsAgainWithoutOverwrite)
{
    publish("demo", { "1.0.0" });
    ASSERT_TRUE(install("demo", false));
    // The manifest entry stays behind. With no file to protect, that entry alone must not call for
    // overwrite, and there is nothing to back up.
    std::filesystem::remove(flow_file("demo"));
    auto again = install("demo", false);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(backup_count("demo"), 0u);
}

TEST_F(StoreInstallTest, RunningOrQueuedRunsOfTheSameFlowBlockTheUpdate)
{
    publish("demo", { "1.0.0" });
    ASSERT_TRUE(install("demo", false));
    struct Case {
        nlohmann::json runs;
        bool blocked;
    };
    // Both queued and running runs block the update, while a finished one does not. Flow ids are
    // compared with case, so a run of "Demo" does not hold up "demo". A reply without a usable
    // list of runs counts as no runs, so it does not block the update either.
    Case const cases[] = {
        { { { "runs", { { { "flow_id", "demo" }, { "status", "queued" } } } } }, true },
        { { { "runs", { { { "flow_id", "demo" }, { "status", "running" } } } } }, true },
        { { { "runs", { { { "flow_id", "demo" }, { "status", "done" } } } } }, false },
        { { { "runs", { { { "flow_id", "Demo" }, { "status", "running" } } } } }, false },
        { { { "runs", "not a list" } }, false },
        { nlohmann::json::array(), false },
    };
    for (auto const& entry : cases) {
        worker->set_runs(entry.runs);
        auto result = install("demo", true);
        // The error is read only when the install failed. For cases that should not block, this
        // rules out the FlowRunning refusal and nothing else.
        EXPECT_EQ(!result && result.error().kind() == StoreErrorKind::FlowRunning, entry.blocked) << entry.runs.dump();
    }
}

TEST_F(StoreInstallTest, WorkerRefusalsAndTheirBodies)
{
    publish("demo", { "1.0.0" });
    // The reply's surrounding spaces and line break must be trimmed before the reason is shown to
    // the user.
    worker->set_save_reply({ 422, "  flow has no nodes\n" });
    auto refused = install("demo", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Worker từ chối lưu flow: flow has no nodes");
    // The manifest is written only after an accepted save, so a refusal leaves no record of a flow
    // that has no file.
    EXPECT_TRUE(zolta::store::read_manifest(state->store_manifest_path()).value().empty());

    // An empty body with status 200 is still a success, read as a save without warnings.
    worker->set_save_reply({ 200, "" });
    auto accepted = install("demo", false);
    ASSERT_TRUE(accepted) << accepted.error().display();
    EXPECT_TRUE(accepted->warnings.empty());
}

TEST_F(StoreInstallTest, AnInstallDropsAnUntrustedEntryOfTheFlow)
{
    publish("demo", { "1.0.0" });
    write_flow("demo", R"({"id":"demo"})");
    // The mark belongs to the file being replaced. If it outlived the install, the store's signed
    // flow would still be listed as untrusted.
    ASSERT_TRUE(zolta::flow_trust::mark_untrusted(state->flow_trust_path(), state->user_flows_dir(), "demo", "import"));
    // Overwrite is needed because the file written above is not in the manifest and would be a
    // name clash.
    ASSERT_TRUE(install("demo", true));
    EXPECT_EQ(zolta::flow_trust::read_trust(state->flow_trust_path()).value().flows.count("demo"), 0u);
}

TEST_F(StoreInstallTest, InstallingStartsTheCoverTask)
{
    // The cover address is relative and has an escaped slash in its query, so it has to be
    // resolved against the store and its query kept intact.
    publish("demo", { "1.0.0" }, { { "cover_image_url", "/covers/demo?type=image%2Fpng&size=64" } });
    ASSERT_TRUE(install("demo", false));
    // Looked up without waiting, so under this fixture the cover task has to be finished when
    // install returns.
    auto cover = zolta::store_covers::cached_store_cover(state->flow_covers_dir(), "demo");
    ASSERT_TRUE(cover);
    EXPECT_EQ(cover->filename(), "demo.png");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "flow-covers-updated");
    // The cover task lists the store without the session.
    auto listings = server->requests_to("/api/store/flows");
    // The last listing is the one checked, as the cover task runs at the end of the install.
    ASSERT_FALSE(listings.empty());
    EXPECT_TRUE(carries_no_session(listings.back())) << listings.back().dump();
}

}
