#pragma once

// The application's updater: asks the update endpoint for the newest release, downloads the package for this
// kind of installation into a private folder and checks its signature with the trusted public key, and puts
// it in place of the installed program. The shell's updater plug-in calls (check, download, install) and the
// restart after an install go through one AppUpdater per process.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/result.h"
#include "platform/install_location.h"
#include "platform/platform_services.h"
#include "platform/update_release.h"

namespace zolta::platform {

// Test builds started with their hooks on (ZOLTA_TEST_HOOKS=1) read the public key (the base64 text of a
// minisign public-key file) and the update endpoint from these variables, so that tests can point the updater
// at a stand-in that signs with its own key; other builds always use the built-in ones (core/trust_override.h).
inline constexpr std::string_view UPDATER_PUBLIC_KEY_VARIABLE = "ZOLTA_UPDATER_PUBLIC_KEY";
inline constexpr std::string_view UPDATE_ENDPOINT_TEST_VARIABLE = "ZOLTA_TEST_UPDATE_ENDPOINT";

struct UpdaterSettings {
    std::string endpoint;
    std::string public_key;
    std::string current_version;
    // As in the release document's platform keys: "x86_64", "aarch64", ...
    std::string arch;
    InstallLocation install;
    // A private folder for downloaded packages.
    std::filesystem::path download_dir;
};

// This process's settings: the endpoint and the public key (the test overrides above, else the built-in ones),
// the built-in version, the running program's install location and "updates" in the application data folder.
Result<UpdaterSettings> process_updater_settings();

class AppUpdater {
public:
    using SettingsSource = std::function<Result<UpdaterSettings>()>;

    explicit AppUpdater(SettingsSource settings = process_updater_settings);

    // Asks the endpoint. Nothing when the newest release is not newer than this version; an install that
    // Zolta cannot update itself (a package manager's) answers why instead. A reply that holds no valid release
    // document fails with NO_RELEASE_MESSAGE; a server that cannot be reached or answers with an HTTP failure
    // fails with UPDATE_SERVER_UNREACHABLE_MESSAGE or UPDATE_SERVER_FAILED_MESSAGE.
    Result<std::optional<UpdateInfo>> check();

    // Downloads the package of the update found by the last check, reporting Started (with the length the
    // server announced), each piece and Finished, then checks its signature; a missing or wrong signature
    // fails the download and keeps nothing.
    Result<void> download(std::function<void(UpdateProgress const&)> const& progress);

    // Checks the downloaded package's signature again and puts it in place of the installed program.
    Result<void> install();

    // The program a restart should run: the one just installed, or nothing before an install.
    std::optional<std::filesystem::path> installed_program() const;

    // Ends a check or download in progress at once, and every later one: the application is quitting, and a
    // call in progress would hold up its exit.
    void cancel();

private:
    struct Found {
        std::string version;
        PackageKind kind { PackageKind::Folder };
        ReleasePackage package;
    };
    struct Downloaded {
        std::string version;
        std::string signature;
        std::filesystem::path file;
    };

    SettingsSource m_settings;
    std::stop_source m_stop;
    // Downloads and installs run one at a time (a second waits for the first); the lock below only guards the
    // fields.
    std::mutex m_work_mutex;
    mutable std::mutex m_mutex;
    std::optional<Found> m_found;
    std::optional<Downloaded> m_downloaded;
    std::optional<std::filesystem::path> m_installed_program;
};

}
