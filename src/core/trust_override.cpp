/*
 * Lets environment variables replace built-in values, gated first by build kind and then by the
 * hooks variable.
 */
#include "core/trust_override.h"

#include <cstdlib>

#include "core/text.h"

namespace zolta {

BuildKind this_build()
{
#if ZOLTA_TEST_HOOKS
    return BuildKind::Test;
#else
    return BuildKind::Release;
#endif
}

bool test_hooks_on(BuildKind build)
{
    if (build != BuildKind::Test)
        return false;
    char const* value = std::getenv("ZOLTA_TEST_HOOKS");
    return value && std::string_view(value) == "1";
}

std::optional<std::string> trust_override(std::string_view variable, BuildKind build)
{
    if (!test_hooks_on(build))
        return std::nullopt;
    // getenv needs a null-terminated name, which a string_view does not guarantee.
    char const* value = std::getenv(std::string(variable).c_str());
    // The null test must come before trim, which cannot take a null pointer.
    if (!value || trim(value).empty())
        return std::nullopt;
    return std::string(value);
}

}
