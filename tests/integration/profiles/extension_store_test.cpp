/*
 * Runs the Chrome Web Store extension flow end to end against a fake store: preview downloads a
 * package and unpacks it into a staging directory, and install turns that preview into an
 * extension of a profile. The fake store is an HTTP server on its own thread, and the test thread
 * steers it by choosing a mode and package before each preview. The fixture points the application
 * at it through an environment variable, so that has to happen before the first preview. The tests
 * cover the direct calls, the store's failure replies, and the same flow through the JSON
 * commands.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "json/strict_json.h"
#include "profiles/extension_staging.h"
#include "profiles/installed_extensions.h"
#include "shell/commands/command_domains.h"
#include "support/bound_commands.h"
#include "support/profiles_fixture.h"
#include "support/zip_builder.h"

using namespace zolta;
using namespace zolta::profile_extensions;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Serves both as the input (bare or inside a store link) and as the expected key: a store
// extension's key and install directory are this id.
constexpr char const* STORE_TEST_ID = "nkbihfbeogaeaoehlefnkodbefgpgknn";

// The Chrome Web Store's download endpoint on loopback. Served over plain http, it answers the package itself:
// the real endpoint's redirect goes to https, and the application follows redirects to https only. In the
// redirect mode it sends the download to plain http, which must be refused. It plays the store's failures on
// demand.
class FakeWebStore {
public:
    enum class Mode {
        Package,
        NotFound,
        Empty,
        Huge,
        RedirectToPlainHttp,
    };

    FakeWebStore()
    {
        // The target is recorded before the mode is looked at, so redirected requests are listed
        // too. The inner scope must end before answer() is called: answer() takes the same
        // non-recursive mutex, and holding it here would deadlock.
        m_server.Get("/service/update2/crx", [this](httplib::Request const& request, httplib::Response& response) {
            {
                std::lock_guard lock(m_mutex);
                m_targets.push_back(request.target);
                if (m_mode == Mode::RedirectToPlainHttp) {
                    response.status = 302;
                    response.set_header("Location", "/download/extension.crx");
                    return;
                }
            }
            answer(response);
        });
        m_server.Get("/download/extension.crx", [this](httplib::Request const&, httplib::Response& response) {
            {
                std::lock_guard lock(m_mutex);
                m_downloads += 1;
            }
            answer(response);
        });
        // Binding happens on the constructing thread, so m_port is already set when base_url() is
        // first called; only the accept loop moves to the new thread.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }

    ~FakeWebStore()
    {
        // Stopping makes listen_after_bind return; joining first would wait forever.
        m_server.stop();
        m_thread.join();
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    int downloads() const
    {
        std::lock_guard lock(m_mutex);
        return m_downloads;
    }

    // Mode and package change under one lock, so a request never sees the new mode with the old
    // package. The recorded targets and the download count are not reset and add up over a whole
    // test.
    void serve(Mode mode, std::string package = {})
    {
        std::lock_guard lock(m_mutex);
        m_mode = mode;
        m_package = std::move(package);
    }

    // Returns a copy taken under the lock, so the caller can compare it while server threads may
    // still append.
    std::vector<std::string> targets() const
    {
        std::lock_guard lock(m_mutex);
        return m_targets;
    }

private:
    httplib::Server m_server;
    int m_port { 0 };
    std::thread m_thread;
    // Guards the mode, the package, the targets and the download count, which the test thread and
    // the server's threads share. Mutable so that the const readers can lock it.
    mutable std::mutex m_mutex;
    Mode m_mode { Mode::Package };
    std::string m_package;
    std::vector<std::string> m_targets;
    int m_downloads { 0 };

    // Takes m_mutex itself, so callers must have released it. The redirect mode gets here only
    // through the download path, and it serves the real package there: a client that wrongly
    // followed the redirect would succeed and be noticed.
    void answer(httplib::Response& response)
    {
        std::lock_guard lock(m_mutex);
        switch (m_mode) {
        case Mode::Package:
        case Mode::RedirectToPlainHttp:
            response.set_content(m_package, "application/x-chrome-extension");
            return;
        case Mode::NotFound:
            response.status = 404;
            response.set_content("gone", "text/plain");
            return;
        case Mode::Empty:
            response.status = 200;
            return;
        case Mode::Huge:
            // 200 MB announced; the client must give up on the announcement alone.
            response.set_content_provider(200'000'000, "application/x-chrome-extension",
                [](std::size_t, std::size_t, httplib::DataSink& sink) {
                    // Static, so the 64 KiB block is built once and outlives each call. A failed
                    // write returns false, which ends the stream once the client has hung up.
                    static std::string const chunk(64 * 1024, 'x');
                    return sink.write(chunk.data(), chunk.size());
                });
            return;
        }
    }
};

class ExtensionStoreTest : public ProfilesFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(state);
        environment.set("ZOLTA_TEST_HOOKS", "1");
        // The store member is constructed before SetUp runs, so its port is already known here.
        environment.set(std::string(CHROME_WEB_STORE_BASE_URL_VARIABLE), store.base_url());
    }

    fs::path staging() const { return app_data_dir() / "profile-extensions" / ".staging"; }

    FakeWebStore store;
};

}

TEST_F(ExtensionStoreTest, DownloadsAndStagesTheCrx)
{
    store.serve(FakeWebStore::Mode::Package,
        ZipBuilder::crx3(extension_zip("MetaMask", "12.1.0", R"(["storage", "https://*.infura.io/*"])").build()));

    // The blanks around the link, the name segment and the query must all be ignored; only the id
    // counts.
    auto preview = extension_preview_store(*state, "p1",
        std::string(" https://chromewebstore.google.com/detail/metamask/") + STORE_TEST_ID + "?hl=vi ");
    ASSERT_TRUE(preview) << preview.error();
    // Compares the exact text, so field order matters too. The token differs per run and is taken
    // from the preview itself. The manifest's host pattern does not show up among the permissions,
    // and as it names one site, allSites stays false.
    EXPECT_EQ(json::to_json_text(*preview),
        fmt::format(R"({{"token":"{}","key":"{}","name":"MetaMask","version":"12.1.0","source":"store","storeId":"{}","fileName":null,"permissions":["storage"],"allSites":false,"replaces":false}})",
            preview->token, STORE_TEST_ID, STORE_TEST_ID));
    // Exactly one request is expected. The raw target is compared because the inner "id=...&uc"
    // must stay escaped (%3D, %26) to remain part of the single x parameter.
    EXPECT_EQ(store.targets(),
        std::vector<std::string> { std::string("/service/update2/crx?response=redirect&prodversion=145.0.0.0&acceptformat=crx2,crx3&x=id%3D")
            + STORE_TEST_ID + "%26uc" });
    EXPECT_TRUE(fs::exists(staging() / preview->token / "manifest.json"));

    // Installed, it is a store extension keyed by its id.
    add_profile("p1", (temp / "p1").string());
    // The profile is added only now, after the preview was made for its id; as the only one added,
    // it is at the front.
    ASSERT_TRUE(state->profiles().with([](auto& profiles) { profiles.front().browser_type = "cloak"; }));
    auto installed = extension_install(*state, "p1", *preview);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installed->extensions.front().source, "store");
    EXPECT_EQ(installed->extensions.front().store_id, std::optional<std::string>(STORE_TEST_ID));
    EXPECT_TRUE(fs::exists(app_data_dir() / "profile-extensions" / "p1" / STORE_TEST_ID / "manifest.json"));
}

TEST_F(ExtensionStoreTest, StoreFailures)
{
    struct Case {
        FakeWebStore::Mode mode;
        std::string package;
        std::string expected;
    };
    std::vector<Case> const cases = {
        { FakeWebStore::Mode::NotFound, "", "Chrome Web Store trả lỗi HTTP 404 — extension có thể đã bị gỡ." },
        { FakeWebStore::Mode::Empty, "", "Chrome Web Store không trả gói nào — kiểm lại link." },
        { FakeWebStore::Mode::Huge, "", "Extension quá lớn." },
        // A download must be a CRX package.
        { FakeWebStore::Mode::Package, extension_zip("Zip").build(), "File .crx không đúng định dạng." },
        { FakeWebStore::Mode::Package, ZipBuilder::crx2(ZipBuilder().file("readme.txt", "x").build()),
            "Không thấy manifest.json — đây không phải extension Chrome." },
    };
    for (auto const& test : cases) {
        store.serve(test.mode, test.package);
        auto preview = extension_preview_store(*state, "p1", STORE_TEST_ID);
        ASSERT_FALSE(preview) << test.expected;
        EXPECT_EQ(preview.error(), test.expected);
        std::error_code ignored;
        // For a missing directory is_empty reports an error and returns false, so the second check
        // accepts that case: a failed preview may leave the staging directory empty or absent, but
        // no leftovers in it.
        EXPECT_TRUE(fs::is_empty(staging(), ignored) || !fs::exists(staging())) << test.expected;
    }

    // A redirect to plain http is never followed: it could bring any package at all.
    store.serve(FakeWebStore::Mode::RedirectToPlainHttp, ZipBuilder::crx3(extension_zip("Swapped").build()));
    auto redirected = extension_preview_store(*state, "p1", STORE_TEST_ID);
    ASSERT_FALSE(redirected);
    EXPECT_TRUE(redirected.error().starts_with("Không tải được extension: ")) << redirected.error();
    EXPECT_NE(redirected.error().find("not https"), std::string::npos) << redirected.error();
    // The count covers the whole test, and no earlier case sends a redirect, so zero means the
    // download path was never requested.
    EXPECT_EQ(store.downloads(), 0);

    // Nothing is expected to listen on port 1, so the connection itself fails. This comes last
    // because it replaces the fake store's address.
    environment.set(std::string(CHROME_WEB_STORE_BASE_URL_VARIABLE), "http://127.0.0.1:1");
    auto unreachable = extension_preview_store(*state, "p1", STORE_TEST_ID);
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().starts_with("Không tải được extension: ")) << unreachable.error();
}

TEST_F(ExtensionStoreTest, CommandsReadThePreviewRecordStrictly)
{
    store.serve(FakeWebStore::Mode::Package, ZipBuilder::crx3(extension_zip("Cmd").build()));
    add_profile("p1", (temp / "p1").string());
    ASSERT_TRUE(state->profiles().with([](auto& profiles) { profiles.front().browser_type = "cloak"; }));
    BoundCommands commands(state, shell::bind_extension_commands);

    auto preview = commands.call("extension_preview_store", { { "profileId", "p1" }, { "url", STORE_TEST_ID } });
    ASSERT_TRUE(preview) << preview.error();
    // Goes through text as a frontend would. Json sorts its keys, so the record returns in another
    // order than it was sent, and install must read fields by name.
    Json sent = Json::parse(json::dump_json(*preview));

    // Even a flag that would be false has to be present. The refused install must also leave the
    // staged package usable, since the full record is installed right after.
    Json without_replaces = sent;
    without_replaces.erase("replaces");
    auto missing = commands.call("extension_install", { { "profileId", "p1" }, { "preview", without_replaces } });
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("missing field `replaces`"), std::string::npos) << missing.error();

    auto installed = commands.call("extension_install", { { "profileId", "p1" }, { "preview", sent } });
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ((*installed)["extensions"][0]["key"], STORE_TEST_ID);

    // Each command answers with the updated extension list: disabling keeps the entry with enabled
    // false, while removing leaves an empty array.
    auto disabled = commands.call("extension_set_enabled", { { "profileId", "p1" }, { "key", STORE_TEST_ID }, { "enabled", false } });
    ASSERT_TRUE(disabled) << disabled.error();
    EXPECT_EQ((*disabled)["extensions"][0]["enabled"], false);
    auto removed = commands.call("extension_remove", { { "profileId", "p1" }, { "key", STORE_TEST_ID } });
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ((*removed)["extensions"], nlohmann::ordered_json::array());

    fs::path const package = temp / "picked.crx";
    write_text(package, ZipBuilder::crx3(extension_zip("From File").build()));
    auto from_file = commands.call("extension_preview_file", { { "profileId", "p1" }, { "path", package.string() } });
    ASSERT_TRUE(from_file) << from_file.error();
    // Only the last path component is reported, not the full path that was passed in.
    EXPECT_EQ((*from_file)["fileName"], "picked.crx");
}
