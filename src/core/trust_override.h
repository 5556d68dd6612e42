#pragma once

// What the application trusts (the keys that check its updates and store packages, the addresses of signed
// downloads) is built in. Tests replace it through the environment, so they can sign and serve their own
// packages; a variable that did the same in the program people run would let whoever can set it hand the
// application code of their own. So those variables count only in builds made for testing (the CMake option
// ZOLTA_TEST_HOOKS), started with their hooks on (ZOLTA_TEST_HOOKS=1); every other build ignores them.

#include <optional>
#include <string>
#include <string_view>

namespace zolta {

enum class BuildKind {
    Release,
    Test,
};

// The kind of this build: Test where the test hooks are compiled in.
BuildKind this_build();

// Whether this start uses the test hooks: a test build, with the variable ZOLTA_TEST_HOOKS set to "1".
bool test_hooks_on(BuildKind build = this_build());

// The value of a variable that replaces something trusted, when the test hooks are on and it holds anything
// besides white space (as given, not trimmed); otherwise nothing, and the built-in value stays.
std::optional<std::string> trust_override(std::string_view variable, BuildKind build = this_build());

}
