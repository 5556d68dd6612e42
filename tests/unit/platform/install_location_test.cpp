/*
 * Lays out folders and a file in a temporary directory, then checks which kind of installation
 * detect_install_location sees for a given executable path and pair of AppImage variables. The
 * layout is made before the calls because the results depend on what is on disk. A second test
 * checks which kinds get a reason for refusing to update themselves.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/files.h"
#include "platform/install_location.h"
#include "support/temp_dir.h"

using namespace zolta;
using namespace zolta::platform;

TEST(InstallLocation, TellsTheKindsOfInstallationApart)
{
    TempDir temp;
    // A self-contained folder: the program with its sibling programs beside it.
    auto folder = temp / "Zolta";
    // Apart from its name, this subfolder is all that sets this folder apart from the loose one,
    // which comes out as Unknown. The test never creates the executables, it only passes their
    // paths.
    std::filesystem::create_directories(folder / "worker-bin");
    // A program copied on its own.
    std::filesystem::create_directories(temp / "loose");
    // An AppImage file and the folder its runtime mounted it on.
    auto appimage = temp / "Zolta-linux-x86_64.AppImage";
    // The file has to be there: the case whose variables name gone.AppImage, with the same mounted
    // executable, expects Unknown.
    ASSERT_TRUE(write_file_atomic(appimage, "image"));
    auto mounted = temp / ".mount_Zolta" / "usr" / "bin";
    std::filesystem::create_directories(mounted);

    struct Case {
        char const* name;
        std::filesystem::path executable;
        // The AppImage file comes first, the folder it is mounted on second. Both are needed, and
        // the executable has to lie inside that folder; otherwise the variables are ignored and
        // the location is judged as if they were not set.
        AppImageVariables variables;
        InstallKind kind;
        // What counts as the installation differs by kind: the directory for Folder, the image
        // file for AppImage, and the executable itself for the other two.
        std::filesystem::path path;
    };
    Case const cases[] = {
        { "folder", folder / "quorvex-app", {}, InstallKind::Folder, folder },
        { "apt", "/usr/bin/quorvex-app", {}, InstallKind::PackageManager, "/usr/bin/quorvex-app" },
        { "apt under lib", "/usr/lib/zolta/quorvex-app", {}, InstallKind::PackageManager, "/usr/lib/zolta/quorvex-app" },
        { "copied on its own", temp / "loose" / "quorvex-app", {}, InstallKind::Unknown, temp / "loose" / "quorvex-app" },
        { "AppImage", mounted / "quorvex-app", { appimage.string(), (temp / ".mount_Zolta").string() },
            InstallKind::AppImage, appimage },
        // The variables came from another AppImage this program was started from: they do not describe it.
        { "inherited AppImage variables", folder / "quorvex-app", { appimage.string(), (temp / ".mount_Zolta").string() },
            InstallKind::Folder, folder },
        { "APPIMAGE without APPDIR", mounted / "quorvex-app", { appimage.string(), std::nullopt }, InstallKind::Unknown,
            mounted / "quorvex-app" },
        { "APPIMAGE naming no file", mounted / "quorvex-app", { (temp / "gone.AppImage").string(), (temp / ".mount_Zolta").string() },
            InstallKind::Unknown, mounted / "quorvex-app" },
        { "relative APPIMAGE", mounted / "quorvex-app", { "Zolta.AppImage", (temp / ".mount_Zolta").string() },
            InstallKind::Unknown, mounted / "quorvex-app" },
    };
    for (auto const& entry : cases) {
        auto location = detect_install_location(entry.executable, entry.variables);
        EXPECT_EQ(location.kind, entry.kind) << entry.name;
        EXPECT_EQ(location.path, entry.path) << entry.name;
    }
    EXPECT_EQ(detect_install_location(mounted / "quorvex-app", { appimage.string(), (temp / ".mount_Zolta").string() }).program,
        appimage)
        << "the AppImage file starts the new version";
    // In a folder installation path and program differ: path is the folder, program the executable
    // inside it. For an AppImage both are the image file.
    EXPECT_EQ(detect_install_location(folder / "quorvex-app", {}).program, folder / "quorvex-app");
}

TEST(InstallLocation, SaysWhyAnInstallCannotUpdateItself)
{
    // An empty result means there is no objection to a self-update.
    EXPECT_FALSE(self_update_refusal(InstallKind::AppImage));
    EXPECT_FALSE(self_update_refusal(InstallKind::Folder));
    // The fallback to an empty string makes a missing refusal fail this check, since nothing is
    // found in it, instead of reading an optional without a value.
    EXPECT_NE(self_update_refusal(InstallKind::PackageManager).value_or("").find("package manager"), std::string::npos);
    EXPECT_NE(self_update_refusal(InstallKind::Unknown).value_or("").find("cannot update itself"), std::string::npos);
}
