/*
 * Checks that the session folder lies under XDG_RUNTIME_DIR when that is absolute, and under
 * XDG_DATA_HOME when the runtime folder is a relative path.
 */
#include <gtest/gtest.h>

#include "shell/session_folder.h"
#include "support/scoped_environment.h"

using namespace zolta::shell;

TEST(SessionFolder, PrefersTheRuntimeFolder)
{
    ScopedEnvironment environment;
    environment.set("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(session_folder().value(), "/run/user/1000/com.quorvex.app");
    environment.set("XDG_RUNTIME_DIR", "relative");
    environment.set("XDG_DATA_HOME", "/data");
    EXPECT_EQ(session_folder().value(), "/data/com.quorvex.app");
}
