/*
 * Checks the worker path, output folder and resource folders that follow from an AppPaths value.
 * One test fills the value by hand for the build tree and passes it first to the resolver and then
 * to WorkerState::create, which must agree on the worker path. The other takes the value from the
 * running test process.
 */
#include <gtest/gtest.h>

#include "support/state_fixture.h"
#include "worker/worker_entries.h"

using namespace zolta;
namespace fs = std::filesystem;

namespace {

class BuildTreeEntriesTest : public StateFixture { };

// A freshly built application finds the stand-in worker beside it with no variable set.
TEST_F(BuildTreeEntriesTest, ApplicationInTheBuildTreeFindsItsWorker)
{
    fs::path build_dir = ZOLTA_BUILD_DIR;
    AppPaths paths { .app_data_dir = app_data_dir(),
        .executable_path = build_dir / "quorvex-app",
        .resource_dirs = resource_dirs_for(build_dir) };

    auto entry = helpers::resolve_worker_entry(paths);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(*entry, build_dir / "worker-bin" / "quorvex-worker");

    auto state = WorkerState::create(paths);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*state)->worker_entry_path(), build_dir / "worker-bin" / "quorvex-worker");
    EXPECT_EQ((*state)->default_output_dir(), app_data_dir() / "QuorvexData" / "resources" / "images");
}

TEST_F(BuildTreeEntriesTest, CurrentProcessPathsComeFromTheEnvironmentAndTheExecutable)
{
    AppPaths paths = AppPaths::for_current_process();
    ASSERT_TRUE(paths.app_data_dir) << paths.app_data_dir.error();
    EXPECT_EQ(*paths.app_data_dir, data_root() / "com.quorvex.app");
    ASSERT_TRUE(paths.executable_path);
    EXPECT_EQ(paths.executable_path->filename(), ZOLTA_TEST_PROGRAM);
    // The size is asserted rather than expected because the next line indexes the vector, and an
    // ASSERT ends the test before an out-of-range read.
    ASSERT_EQ(paths.resource_dirs.size(), 2u);
    EXPECT_EQ(paths.resource_dirs[0], paths.executable_path->parent_path());
}

}
