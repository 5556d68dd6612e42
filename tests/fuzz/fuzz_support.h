#pragma once

// What every fuzz target shares: the entry point's signature, a way to report a broken property so that the
// fuzzer keeps the input, and a reader that cuts one input into the several values a target needs.
//
// A target is one file that defines LLVMFuzzerTestOneInput. scripts/fuzz.sh links it with libFuzzer (clang);
// the normal test build links it with replay_main.cpp (g++), which feeds it every file of its corpus, so an
// input that once crashed a reader is tried again on every test run.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size);

namespace zolta::fuzz {

// Aborts with a line naming the property, so that libFuzzer records the input as a crash and the replay fails.
[[noreturn]] inline void property_failed(char const* file, int line, char const* condition, std::string_view detail)
{
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, condition);
    if (!detail.empty())
        std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline std::string_view as_text(std::uint8_t const* data, std::size_t size)
{
    return { reinterpret_cast<char const*>(data), size };
}

// Cuts an input into parts: single bytes that steer the target, and texts separated by a byte that rarely
// stands in the texts themselves. Reading past the end yields zero bytes and empty texts, so every input is
// usable.
class InputReader {
public:
    static constexpr char SEPARATOR = '\x1f';

    explicit InputReader(std::string_view input)
        : m_rest(input)
    {
    }

    std::uint8_t byte()
    {
        if (m_rest.empty())
            return 0;
        auto const value = static_cast<std::uint8_t>(m_rest.front());
        m_rest.remove_prefix(1);
        return value;
    }

    // The text up to the next separator (which is consumed), or the rest of the input.
    std::string_view text()
    {
        auto const end = m_rest.find(SEPARATOR);
        auto const part = m_rest.substr(0, end);
        m_rest = end == std::string_view::npos ? std::string_view {} : m_rest.substr(end + 1);
        return part;
    }

    std::string_view rest()
    {
        auto const all = m_rest;
        m_rest = {};
        return all;
    }

    bool empty() const { return m_rest.empty(); }

private:
    std::string_view m_rest;
};

}

#define FUZZ_CHECK(condition)                                                   \
    do {                                                                        \
        if (!(condition))                                                       \
            ::zolta::fuzz::property_failed(__FILE__, __LINE__, #condition, {}); \
    } while (false)

#define FUZZ_CHECK_MSG(condition, detail)                                            \
    do {                                                                             \
        if (!(condition))                                                            \
            ::zolta::fuzz::property_failed(__FILE__, __LINE__, #condition, (detail)); \
    } while (false)
