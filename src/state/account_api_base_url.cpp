/*
 * Tries the environment first and copies the built-in constant into an owned string only when that
 * yields no usable text.
 */
#include "state/account_api_base_url.h"

#include "core/text.h"
#include "state/environment.h"

namespace zolta {

std::string account_api_base_url()
{
    if (auto configured = environment_text("ZOLTA_ACCOUNT_API_URL"); configured && !is_blank(*configured))
        return *configured;
    return std::string(DEFAULT_ACCOUNT_API_BASE_URL);
}

}
