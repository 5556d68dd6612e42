#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace zolta {

// Every fallible operation answers a Result. The error text is the message a user (or a REST client) sees,
// so it is written where the failure is understood, not where it is finally reported.
template<typename T>
using Result = std::expected<T, std::string>;

using Error = std::unexpected<std::string>;

inline Error fail(std::string message)
{
    return Error(std::move(message));
}

template<typename... Args>
Error fail(fmt::format_string<Args...> format, Args&&... args)
{
    return Error(fmt::format(format, std::forward<Args>(args)...));
}

namespace detail {
[[noreturn]] void must_failed(char const* expression, std::string const& error, char const* file, int line);
}

}

// Evaluates a Result; on error returns the error from the enclosing function, else yields the value.
// NOTE: Relies on GNU statement expressions, which g++ and clang both accept.
#define TRY(expression)                                                       \
    ({                                                                        \
        auto&& _zolta_try_result = (expression);                              \
        if (!_zolta_try_result.has_value()) [[unlikely]]                      \
            return ::zolta::Error(std::move(_zolta_try_result).error());      \
        std::move(_zolta_try_result).value();                                 \
    })

// For what cannot fail: aborts with the error instead of propagating it.
#define MUST(expression)                                                                              \
    ({                                                                                                \
        auto&& _zolta_must_result = (expression);                                                     \
        if (!_zolta_must_result.has_value()) [[unlikely]]                                             \
            ::zolta::detail::must_failed(#expression, _zolta_must_result.error(), __FILE__, __LINE__); \
        std::move(_zolta_must_result).value();                                                        \
    })
