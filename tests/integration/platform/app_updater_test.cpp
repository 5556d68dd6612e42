/*
 * Takes AppUpdater through its three steps, check, download and install, against a local update
 * server and a small installation in a temporary folder. The installed files hold their version as
 * text, so reading them tells whether anything was replaced. Each step relies on the one before: a
 * download needs a release found by the last check, and an install needs a finished download. The
 * updater obtains its settings from the fixture through a callback, so a test changes the
 * installation or the trusted key by assigning a member. The last test leaves the updater aside
 * and checks which settings the process takes from its environment.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "platform/app_context.h"
#include "platform/app_updater.h"
#include "support/scoped_environment.h"
#include "support/standin_update_server.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

using namespace zolta;
using namespace zolta::platform;
using Json = nlohmann::json;

namespace {

// A release lists its packages under such keys, and the updater picks the one that fits its
// architecture and kind of installation.
constexpr char const* FOLDER_KEY = "linux-x86_64-folder";
constexpr char const* APPIMAGE_KEY = "linux-x86_64-appimage";

// The updater of an installation in a temporary folder, run against the stand-in update server with its key
// trusted.
class AppUpdaterTest : public ::testing::Test {
protected:
    // The server starts first because its endpoint and key go into the settings. The worker's
    // folder must exist before a file is written into it.
    void SetUp() override
    {
        auto started = StandinUpdateServer::start();
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        endpoint = server->endpoint();
        trusted_key = server->public_key();
        std::filesystem::create_directories(folder / "worker-bin");
        ASSERT_TRUE(write_file_atomic(folder / "quorvex-app", "0.3.15"));
        ASSERT_TRUE(write_file_atomic(folder / "worker-bin" / "quorvex-worker", "worker 0.3.15"));
        ASSERT_TRUE(write_file_atomic(appimage, "image 0.3.15"));
        install = { InstallKind::Folder, folder, folder / "quorvex-app" };
    }

    UpdaterSettings settings() const
    {
        return { .endpoint = endpoint,
            .public_key = trusted_key,
            .current_version = "0.3.15",
            .arch = "x86_64",
            .install = install,
            .download_dir = temp / "data" / "updates" };
    }

    // The callback holds a pointer to the fixture and reads the members when the updater asks for
    // its settings, not when it is built.
    AppUpdater updater()
    {
        return AppUpdater([this]() -> Result<UpdaterSettings> { return settings(); });
    }

    // Publishing again changes what the next check sees. The default version is newer than the
    // installed 0.3.15, so a test names a version only when it wants another outcome.
    void publish(Json packages, std::string version = "0.4.0")
    {
        auto published = server->publish({ { "version", version }, { "notes", "Sửa lỗi" },
            { "pub_date", "2025-05-01T10:00:00Z" }, { "packages", std::move(packages) } });
        ASSERT_TRUE(published) << published.error();
    }

    // `signature` tells the server how to sign the package: "valid", or one of the words for a
    // faulty signature that the signature test passes in.
    static Json folder_package(std::string signature = "valid")
    {
        // nlohmann::json turns a brace list into an object when every element is a pair that
        // begins with a string, and into an array otherwise. Each file thus becomes an object and
        // the list of files an array.
        return { { "files",
                     { { { "path", "quorvex-app" }, { "content", "0.4.0" }, { "executable", true } },
                         { { "path", "worker-bin/quorvex-worker" }, { "content", "worker 0.4.0" }, { "executable", true } } } },
            { "signature", std::move(signature) } };
    }

    // With the error_code overload a missing folder gives an empty iteration instead of an
    // exception, so the result is empty both when nothing was kept and when the folder was never
    // created.
    std::vector<std::string> downloads() const
    {
        std::vector<std::string> names;
        std::error_code error;
        for (auto const& entry : std::filesystem::directory_iterator(temp / "data" / "updates", error))
            names.push_back(entry.path().filename().string());
        return names;
    }

    std::size_t requests_to(std::string_view path) const
    {
        std::size_t count = 0;
        for (auto const& request : server->requests())
            count += request.value("path", "") == path;
        return count;
    }

    // `folder` and `appimage` are initialised from `temp`, so it has to be declared before them.
    TempDir temp;
    std::filesystem::path folder = temp / "Zolta";
    std::filesystem::path appimage = temp / "Zolta.AppImage";
    InstallLocation install;
    // Read once, so that a test may stop the server and still ask it.
    std::string endpoint;
    std::string trusted_key;
    std::unique_ptr<StandinUpdateServer> server;
};

struct Recorded {
    std::vector<UpdateProgress> steps;
    // The returned function points at this object, which must neither move nor go away while a
    // download reports to it.
    std::function<void(UpdateProgress const&)> sink()
    {
        return [this](UpdateProgress const& step) { steps.push_back(step); };
    }
    // Adds up the chunk lengths of all steps, so it equals the announced size only if the steps
    // that carry no data report a length of 0.
    std::uint64_t received() const
    {
        std::uint64_t total = 0;
        for (auto const& step : steps)
            total += step.chunk_length;
        return total;
    }
};

}

TEST_F(AppUpdaterTest, FindsANewerReleaseAndNothingElse)
{
    // `this->` is needed because the local variable hides the method of the same name within its
    // own initialiser.
    auto updater = this->updater();
    // The result has two layers: the outer one tells whether the check itself worked, the inner
    // one whether it found a release.
    auto nothing = updater.check();
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_FALSE(nothing->has_value()) << "the endpoint answers 204 while nothing is published";

    publish({ { FOLDER_KEY, folder_package() } });
    auto found = updater.check();
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "0.4.0");
    EXPECT_EQ((*found)->body, "Sửa lỗi");
    EXPECT_EQ((*found)->date, "2025-05-01T10:00:00Z");
    EXPECT_EQ((*found)->current_version, "0.3.15");

    // The package fits in each round, so the version alone decides. 0.3.15-rc.1 counts as older
    // than 0.3.15, since a pre-release comes before its release.
    for (auto const* version : { "0.3.15", "0.3.14", "0.3.15-rc.1" }) {
        publish({ { FOLDER_KEY, folder_package() } }, version);
        auto same = updater.check();
        ASSERT_TRUE(same) << same.error();
        EXPECT_FALSE(same->has_value()) << version;
    }
    EXPECT_EQ(updater.download({}).error(), "No update has been found to download; check for one first")
        << "a check that found nothing forgets what an earlier one found";
}

TEST_F(AppUpdaterTest, OnlyAnAnswerWithoutAReadableDocumentCountsAsNoRelease)
{
    // The interface reads a message that begins like NO_RELEASE_MESSAGE as "up to date", so a check that got
    // no document to read (an HTTP failure, no server at all) must begin otherwise.
    struct Case {
        int status;
        std::string body;
        std::string_view message;
    };
    auto updater = this->updater();
    // The first two bodies arrive with status 200 but cannot be used: one is not JSON, and "soon"
    // is not a version. The other two are HTTP failures, whatever their body holds.
    for (auto const& [status, body, message] : std::vector<Case> {
             { 200, "not json", NO_RELEASE_MESSAGE },
             { 200, R"({"version": "soon"})", NO_RELEASE_MESSAGE },
             { 500, "{}", UPDATE_SERVER_FAILED_MESSAGE },
             { 404, "", UPDATE_SERVER_FAILED_MESSAGE },
         }) {
        ASSERT_TRUE(server->script("GET /api/config/app-update", status, body));
        auto checked = updater.check();
        ASSERT_FALSE(checked.has_value()) << status << " " << body;
        EXPECT_TRUE(checked.error().starts_with(message)) << checked.error();
        if (message != NO_RELEASE_MESSAGE) {
            EXPECT_FALSE(checked.error().starts_with(NO_RELEASE_MESSAGE)) << checked.error();
            // The message must also name the status, such as 500, so that a server failure can be
            // told from the others.
            EXPECT_NE(checked.error().find(std::to_string(status)), std::string::npos) << checked.error();
        }
    }
    server.reset();
    auto unreachable = updater.check();
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_TRUE(unreachable.error().starts_with(UPDATE_SERVER_UNREACHABLE_MESSAGE)) << unreachable.error();
}

TEST_F(AppUpdaterTest, AReleaseWithoutAPackageForThisInstallationSaysSo)
{
    // Only an AppImage package is published while the installation is a folder. The check reports
    // this as an error, since an empty result would read as "nothing newer".
    publish({ { APPIMAGE_KEY, { { "content", "image" } } } });
    auto checked = updater().check();
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), "Zolta 0.4.0 has no package for this installation (linux-x86_64-folder)");
}

TEST_F(AppUpdaterTest, AnInstallOfThePackageManagerIsLeftToIt)
{
    // Replaces the location set by SetUp() before the updater is created.
    install = { InstallKind::PackageManager, "/usr/bin/quorvex-app", "/usr/bin/quorvex-app" };
    publish({ { FOLDER_KEY, folder_package() } });
    auto checked = updater().check();
    ASSERT_FALSE(checked.has_value());
    EXPECT_NE(checked.error().find("updates come through the package manager"), std::string::npos) << checked.error();
    // The kind of installation is examined before the network is used, so the server sees no
    // request although a newer release is waiting.
    EXPECT_EQ(requests_to("/api/config/app-update"), 0u);
}

TEST_F(AppUpdaterTest, DownloadsWithProgressThenInstallsTheFolder)
{
    auto updater = this->updater();
    // Large enough to arrive in several pieces.
    std::string big(300'000, 'w');
    auto package = folder_package();
    package["files"].push_back({ { "path", "share/big.bin" }, { "content", big } });
    publish({ { FOLDER_KEY, package } });
    // value() unwraps the outer result, so the assertion tests whether a release was found.
    // Without one, the download below would be refused.
    ASSERT_TRUE(updater.check().value());

    Recorded recorded;
    auto downloaded = updater.download(recorded.sink());
    ASSERT_TRUE(downloaded) << downloaded.error();
    // At least a start, one piece of data and an end. The number of pieces depends on how the data
    // arrives, so just the minimum is fixed.
    ASSERT_GE(recorded.steps.size(), 3u);
    EXPECT_EQ(recorded.steps.front().kind, UpdateProgress::Kind::Started);
    ASSERT_TRUE(recorded.steps.front().content_length.has_value());
    EXPECT_EQ(recorded.steps.back().kind, UpdateProgress::Kind::Finished);
    EXPECT_EQ(recorded.received(), *recorded.steps.front().content_length);
    EXPECT_EQ(read_file(folder / "quorvex-app"), "0.3.15") << "a download replaces nothing";
    EXPECT_FALSE(updater.installed_program().has_value());

    auto installed = updater.install();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(folder / "quorvex-app"), "0.4.0");
    EXPECT_EQ(read_file(folder / "worker-bin" / "quorvex-worker"), "worker 0.4.0");
    // This file has no counterpart in the old installation, so installing must create the new
    // folder as well as replace existing files.
    EXPECT_EQ(read_file(folder / "share" / "big.bin"), big);
    EXPECT_EQ(updater.installed_program(), folder / "quorvex-app");
    EXPECT_TRUE(downloads().empty()) << "the installed package is removed";
    // An install uses up its download, so a second one has nothing to work with.
    EXPECT_EQ(updater.install().error(), "No update has been downloaded to install");
}

TEST_F(AppUpdaterTest, AnAppImageIsReplacedAndAPackageWithoutALengthStillArrives)
{
    // Both kinds of package are published below, so the update also shows that the one for the
    // AppImage is chosen.
    install = { InstallKind::AppImage, appimage, appimage };
    auto updater = this->updater();
    publish({ { FOLDER_KEY, folder_package() },
        { APPIMAGE_KEY, { { "content", std::string(50'000, 'i') }, { "signature", "plain" }, { "chunked", true } } } });
    ASSERT_TRUE(updater.check().value());
    Recorded recorded;
    auto downloaded = updater.download(recorded.sink());
    ASSERT_TRUE(downloaded) << downloaded.error();
    // A chunked answer has no Content-Length, so the first step cannot announce a size, and the
    // received bytes are compared with the known 50,000 instead.
    EXPECT_FALSE(recorded.steps.front().content_length.has_value()) << "the server announced no length";
    EXPECT_EQ(recorded.received(), 50'000u);
    ASSERT_TRUE(updater.install());
    EXPECT_EQ(read_file(appimage), std::string(50'000, 'i'));
    EXPECT_EQ(updater.installed_program(), appimage);
    EXPECT_EQ(read_file(folder / "quorvex-app"), "0.3.15");
}

TEST_F(AppUpdaterTest, ABadOrMissingSignatureReplacesNothingAndSaysWhy)
{
    struct Case {
        char const* signature;
        char const* error;
    };
    // A missing signature is refused before the download. The other three are found out by
    // checking the package against its signature, and each has its own message.
    Case const cases[] = {
        { "missing", "Zolta 0.4.0 has no signature, so it was not downloaded" },
        { "wrong", "The update's signature does not match the downloaded package" },
        { "foreign", "The update was signed with a key that Zolta does not trust" },
        { "altered", "The update's signature does not cover its trusted comment" },
    };
    for (auto const& entry : cases) {
        // A new updater for each case keeps an earlier release or download from influencing the
        // next. The download folder is shared, so a package left by one case would be noticed.
        auto updater = this->updater();
        publish({ { FOLDER_KEY, folder_package(entry.signature) } });
        ASSERT_TRUE(updater.check().value()) << entry.signature;
        auto downloaded = updater.download({});
        ASSERT_FALSE(downloaded.has_value()) << entry.signature;
        EXPECT_EQ(downloaded.error(), entry.error);
        EXPECT_EQ(updater.install().error(), "No update has been downloaded to install") << entry.signature;
        EXPECT_EQ(read_file(folder / "quorvex-app"), "0.3.15") << entry.signature;
        EXPECT_TRUE(downloads().empty()) << entry.signature;
    }

    // A trusted key that is not today's stand-in key refuses the stand-in's packages.
    trusted_key = MUST(StandinUpdateServer::start())->public_key();
    // The trusted key now belongs to a second server, while the package is still published by the
    // first. Its signature is valid in itself but made with a key the updater does not know.
    auto updater = this->updater();
    publish({ { FOLDER_KEY, folder_package() } });
    ASSERT_TRUE(updater.check().value());
    EXPECT_EQ(updater.download({}).error(), "The update was signed with a key that Zolta does not trust");
}

TEST_F(AppUpdaterTest, APackageChangedAfterItsDownloadIsNotInstalled)
{
    auto updater = this->updater();
    publish({ { FOLDER_KEY, folder_package() } });
    ASSERT_TRUE(updater.check().value());
    ASSERT_TRUE(updater.download({}));
    auto names = downloads();
    ASSERT_EQ(names.size(), 1u);
    auto file = temp / "data" / "updates" / names.front();
    auto bytes = MUST(read_file(file));
    // Flipping the lowest bit of the last byte keeps the file's length the same, so only a check
    // of the content can notice the change.
    bytes.back() ^= 1;
    ASSERT_TRUE(write_file_atomic(file, bytes));
    // The signature was already accepted during the download, so this error shows that install()
    // verifies the file on disk again.
    EXPECT_EQ(updater.install().error(), "The update's signature does not match the downloaded package");
    EXPECT_EQ(read_file(folder / "quorvex-app"), "0.3.15");
}

TEST_F(AppUpdaterTest, AFailedDownloadKeepsNothing)
{
    auto updater = this->updater();
    publish({ { FOLDER_KEY, folder_package() } });
    ASSERT_TRUE(updater.check().value());
    // The check has already succeeded, so just the package request fails and the release stays
    // known to the updater.
    ASSERT_TRUE(server->script("GET /packages/{platform}", 503, "busy"));
    auto downloaded = updater.download({});
    ASSERT_FALSE(downloaded.has_value());
    EXPECT_EQ(downloaded.error(), "Zolta 0.4.0 could not be downloaded: the server answered 503 Service Unavailable");
    EXPECT_TRUE(downloads().empty());

    updater.cancel();
    auto cancelled = updater.download({});
    ASSERT_FALSE(cancelled.has_value());
    // Only the beginning is compared, because the test leaves open what ends this attempt. The
    // version in the message shows that the failed download did not make the updater forget the
    // release.
    EXPECT_TRUE(cancelled.error().starts_with("Zolta 0.4.0 could not be downloaded")) << cancelled.error();
}

// The process's updater trusts the built-in key and endpoint unless a test build runs with its hooks on: a
// variable alone never changes what an update is checked against.
TEST(ProcessUpdaterSettings, TakeTheKeyAndEndpointFromTheEnvironmentOnlyWithTheTestHooks)
{
    TempDir data;
    ScopedEnvironment environment;
    environment.set("XDG_DATA_HOME", data.path().string());
    environment.set(std::string(UPDATER_PUBLIC_KEY_VARIABLE), "stand-in key");
    environment.set(std::string(UPDATE_ENDPOINT_TEST_VARIABLE), "http://127.0.0.1:9/update");

    // The hooks count as on only when switched on explicitly: a variable that is present but
    // empty, or set to 0, leaves the built-in values in force.
    for (auto const* hooks : { "", "0" }) {
        environment.set("ZOLTA_TEST_HOOKS", hooks);
        auto const settings = process_updater_settings();
        ASSERT_TRUE(settings) << settings.error();
        EXPECT_EQ(settings->public_key, app::UPDATER_PUBLIC_KEY) << hooks;
        EXPECT_EQ(settings->endpoint, app::UPDATER_ENDPOINTS.front()) << hooks;
    }
    environment.set("ZOLTA_TEST_HOOKS", "1");
    // The same two variables as before now take effect. The settings are read from the environment
    // on each call, so changing the switch between calls is enough.
    auto const settings = process_updater_settings();
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->public_key, "stand-in key");
    EXPECT_EQ(settings->endpoint, "http://127.0.0.1:9/update");
}
