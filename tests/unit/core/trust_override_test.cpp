/*
 * Runs trust_override and test_hooks_on over a table of build kinds and environment values. An
 * override is expected only when the build is Test, the hooks variable is exactly "1" and the
 * override variable holds more than white space. Each row sets up both variables before either
 * function is called.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/trust_override.h"
#include "support/scoped_environment.h"

using namespace zolta;

namespace {

constexpr char const* VARIABLE = "ZOLTA_UPDATER_PUBLIC_KEY";

}

// A release build ignores the overrides whatever the environment says; a test build takes them only with its
// hooks switched on.
TEST(TrustOverride, CountsOnlyInATestBuildWithItsHooksOn)
{
    struct Case {
        char const* name;
        BuildKind build;
        char const* hooks;
        // Null means the variable is unset, which the table keeps apart from a variable set to
        // blank text.
        char const* value;
        std::optional<std::string> expected;
    } const cases[] = {
        { "release build, hooks on", BuildKind::Release, "1", "stand-in key", std::nullopt },
        { "release build, hooks unset", BuildKind::Release, nullptr, "stand-in key", std::nullopt },
        { "test build, hooks on", BuildKind::Test, "1", "stand-in key", "stand-in key" },
        { "test build, value kept untrimmed", BuildKind::Test, "1", " key\n", " key\n" },
        { "test build, hooks unset", BuildKind::Test, nullptr, "stand-in key", std::nullopt },
        { "test build, hooks not exactly 1", BuildKind::Test, "true", "stand-in key", std::nullopt },
        { "test build, variable unset", BuildKind::Test, "1", nullptr, std::nullopt },
        { "test build, variable blank", BuildKind::Test, "1", " \t\n", std::nullopt },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        ScopedEnvironment environment;
        // Both variables are set or unset in each row, so a value inherited from the shell can't
        // change the outcome.
        for (auto const& [name, value] : { std::pair { "ZOLTA_TEST_HOOKS", test.hooks }, std::pair { VARIABLE, test.value } }) {
            if (value)
                environment.set(name, value);
            else
                environment.unset(name);
        }
        // White space decides only whether a value counts as present: " key\n" comes back
        // unchanged, while " \t\n" gives nullopt.
        EXPECT_EQ(trust_override(VARIABLE, test.build), test.expected);
        // The null check must come before std::string is built, since building one from a null
        // pointer is undefined.
        EXPECT_EQ(test_hooks_on(test.build), test.build == BuildKind::Test && test.hooks && std::string(test.hooks) == "1");
    }
}

