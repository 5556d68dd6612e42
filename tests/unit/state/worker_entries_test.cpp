/*
 * Checks where the bundled programs are looked for and how the browser cache is filled. Lookups go
 * through the resource folders in order and return the first match; tests create files one at a
 * time, least preferred first, so each new file has to take over from the one found before. The
 * cache tests copy a real folder tree, and the last test derives the data folder from the
 * environment.
 */
#include <gtest/gtest.h>

#include "support/state_fixture.h"
#include "worker/worker_entries.h"

using namespace zolta;
namespace fs = std::filesystem;

namespace {

class WorkerEntriesTest : public StateFixture {
protected:
    WorkerEntriesTest() { fs::create_directories(share_dir()); }

    fs::path share_dir() const { return temp / "share" / "zolta"; }

    // Gives the lookup both the executable's folder and the share folder; the other tests start
    // from the fixture's own paths.
    AppPaths two_resource_folders() const
    {
        AppPaths paths = app_paths();
        paths.resource_dirs = resource_dirs_for(bin_dir());
        return paths;
    }

    void touch(fs::path const& path) { write_text(path, "x"); }
};

TEST_F(WorkerEntriesTest, ResourceFolderNextToTheExecutableThenShare)
{
    EXPECT_EQ(resource_dirs_for(bin_dir()), (std::vector<fs::path> { bin_dir(), share_dir() }));
    touch(share_dir() / "worker-bin" / "quorvex-worker");
    EXPECT_EQ(helpers::resolve_worker_entry(two_resource_folders()), share_dir() / "worker-bin" / "quorvex-worker");
    // The copy in the share folder is still there, so this result comes from the order of the
    // folders alone.
    touch(bin_dir() / "worker-bin" / "quorvex-worker");
    EXPECT_EQ(helpers::resolve_worker_entry(two_resource_folders()), bin_dir() / "worker-bin" / "quorvex-worker");
}

TEST_F(WorkerEntriesTest, WorkerNamesAreTriedInOrder)
{
    touch(bin_dir() / "worker-bin" / "quorvex-worker-macos");
    EXPECT_EQ(helpers::resolve_worker_entry(app_paths()), bin_dir() / "worker-bin" / "quorvex-worker-macos");
    // Both names now exist in the same folder, and the plain one wins over the one with the
    // platform suffix.
    touch(bin_dir() / "worker-bin" / "quorvex-worker");
    EXPECT_EQ(helpers::resolve_worker_entry(app_paths()), bin_dir() / "worker-bin" / "quorvex-worker");
}

TEST_F(WorkerEntriesTest, ExecutableFolderIsTheLastPlaceSearched)
{
    AppPaths paths = app_paths();
    // A resource folder that does not exist is passed over without an error, and the search goes
    // on to the executable's folder.
    paths.resource_dirs = { temp / "no-resources" };
    touch(bin_dir() / "quorvex-worker");
    EXPECT_EQ(helpers::resolve_worker_entry(paths), bin_dir() / "quorvex-worker");

    // The worker file is still on disk, but without an executable path its folder is unknown, so
    // the search runs out of places and returns the error.
    paths.executable_path.reset();
    auto missing = helpers::resolve_worker_entry(paths);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Cannot find drenik-worker/worker.py or bundled binary. Set QUORVEX_WORKER_ENTRY.");
}

TEST_F(WorkerEntriesTest, EnvironmentEntryCountsOnlyWhenItExists)
{
    touch(bin_dir() / "worker-bin" / "quorvex-worker");
    // A variable that points at a missing file is ignored and the normal search goes on. Once the
    // file exists, it wins over the bundled worker.
    environment.set("QUORVEX_WORKER_ENTRY", (temp / "missing.py").string());
    EXPECT_EQ(helpers::resolve_worker_entry(app_paths()), bin_dir() / "worker-bin" / "quorvex-worker");

    touch(temp / "dev" / "worker.py");
    environment.set("QUORVEX_WORKER_ENTRY", (temp / "dev" / "worker.py").string());
    EXPECT_EQ(helpers::resolve_worker_entry(app_paths()), temp / "dev" / "worker.py");

    // A dangling link names nothing that exists.
    fs::create_symlink(temp / "nowhere", temp / "dangling");
    environment.set("QUORVEX_WORKER_ENTRY", (temp / "dangling").string());
    EXPECT_EQ(helpers::resolve_worker_entry(app_paths()), bin_dir() / "worker-bin" / "quorvex-worker");
}

TEST_F(WorkerEntriesTest, AgentToolLookup)
{
    EXPECT_FALSE(helpers::resolve_mcp_entry(app_paths()));
    touch(bin_dir() / "zolta-mcp");
    EXPECT_EQ(helpers::resolve_mcp_entry(app_paths()), bin_dir() / "zolta-mcp");
    // The mcp-bin folder is preferred to a tool lying directly beside the executable, which was
    // found only while that folder was absent.
    touch(bin_dir() / "mcp-bin" / "zolta-mcp");
    EXPECT_EQ(helpers::resolve_mcp_entry(app_paths()), bin_dir() / "mcp-bin" / "zolta-mcp");
}

TEST_F(WorkerEntriesTest, BrowserResourceMustBeAFolder)
{
    touch(bin_dir() / "cloak-bin");
    EXPECT_FALSE(helpers::resolve_cloak_bin_dir(app_paths()));
    // The plain file has to go first, since a folder cannot be created where a file of that name
    // stands.
    fs::remove(bin_dir() / "cloak-bin");
    fs::create_directories(bin_dir() / "cloak-bin");
    EXPECT_EQ(helpers::resolve_cloak_bin_dir(app_paths()), bin_dir() / "cloak-bin");
}

TEST_F(WorkerEntriesTest, CacheIsFilledOnceFollowingLinks)
{
    fs::path source = temp / "cloak-bin";
    write_text(source / "chrome" / "binary", "bytes");
    fs::permissions(source / "chrome" / "binary", fs::perms(0755));
    write_text(temp / "outside" / "lib.so", "lib");
    // The link leads out of the source tree. The cache must receive a real folder with the file's
    // content, so that it does not depend on the link's target later.
    fs::create_directory_symlink(temp / "outside", source / "linked");

    fs::path cache = app_data_dir() / "cloak-cache";
    // The cache folder exists but is empty. Filling therefore depends on its content, not on
    // whether the folder is there.
    fs::create_directories(cache);
    ASSERT_TRUE(helpers::ensure_cloak_cache_populated(source, cache));
    EXPECT_EQ(read_text(cache / "chrome" / "binary"), "bytes");
    EXPECT_EQ(mode_of(cache / "chrome" / "binary"), 0755u);
    EXPECT_FALSE(fs::is_symlink(cache / "linked"));
    EXPECT_EQ(read_text(cache / "linked" / "lib.so"), "lib");

    // A filled cache is left alone, even when the resources change.
    write_text(source / "chrome" / "binary", "newer");
    ASSERT_TRUE(helpers::ensure_cloak_cache_populated(source, cache));
    EXPECT_EQ(read_text(cache / "chrome" / "binary"), "bytes");
}

TEST_F(WorkerEntriesTest, StrayFileMeansFilledAndBrokenLinkStopsTheCopy)
{
    fs::path source = temp / "cloak-bin";
    write_text(source / "file", "x");
    fs::path stray_cache = temp / "stray-cache";
    // One entry of zero bytes is enough to count as filled. The content is not compared with the
    // source, so a partly filled cache would not be completed either.
    write_text(stray_cache / "stray", "");
    ASSERT_TRUE(helpers::ensure_cloak_cache_populated(source, stray_cache));
    EXPECT_FALSE(fs::exists(stray_cache / "file"));

    // Because the copy follows links, one without a target cannot be copied. That ends the whole
    // copy with an error naming both paths.
    fs::create_symlink(temp / "nowhere", source / "broken");
    auto copied = helpers::ensure_cloak_cache_populated(source, temp / "fresh-cache");
    ASSERT_FALSE(copied);
    std::string expected_start
        = "Không copy được \"" + (source / "broken").string() + "\" -> \"" + (temp / "fresh-cache" / "broken").string() + "\": ";
    EXPECT_TRUE(copied.error().starts_with(expected_start)) << copied.error();

    auto unreadable = helpers::copy_dir_recursive(temp / "no-such-source", temp / "target");
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("Không đọc được \"" + (temp / "no-such-source").string() + "\": "))
        << unreadable.error();
}

TEST(AppDataDir, FollowsXdgDataHomeThenHome)
{
    ScopedEnvironment environment;
    environment.set("XDG_DATA_HOME", "/tmp/xdg-data");
    environment.set("HOME", "/tmp/some-home");
    EXPECT_EQ(resolve_app_data_dir(), fs::path("/tmp/xdg-data/com.quorvex.app"));

    // The XDG base directory rules accept absolute paths only, so a relative value counts as unset
    // and the folder below HOME is used.
    environment.set("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(resolve_app_data_dir(), fs::path("/tmp/some-home/.local/share/com.quorvex.app"));

    environment.unset("XDG_DATA_HOME");
    EXPECT_EQ(resolve_app_data_dir(), fs::path("/tmp/some-home/.local/share/com.quorvex.app"));
}

}
