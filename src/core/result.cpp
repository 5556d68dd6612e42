/*
 * Reports a failed MUST on stderr and ends the process.
 */
#include "core/result.h"

#include <cstdio>
#include <cstdlib>

namespace zolta::detail {

void must_failed(char const* expression, std::string const& error, char const* file, int line)
{
    std::fprintf(stderr, "MUST(%s) failed at %s:%d: %s\n", expression, file, line, error.c_str());
    // Runs no destructors or exit handlers.
    std::abort();
}

}
