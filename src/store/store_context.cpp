/*
 * Folds a missing loader, a failed read and an absent cookie into one empty text.
 */
#include "store/store_context.h"

namespace zolta::store {

std::string StoreContext::session_cookie_or_empty() const
{
    if (!load_session_cookie)
        return {};
    auto cookie = load_session_cookie();
    if (!cookie || !*cookie)
        return {};
    return std::move(**cookie);
}

}
