/*
 * Pins down how exceptions to the sensitive page guard are cleaned, refused and collected. Raw
 * host, path prefix and flow id go through normalize_exception, which gives back either a trimmed
 * SensitivePageException or one of three fixed messages. Finished exceptions go to add_exception,
 * which changes the guard's list in place. The first two tests are tables run through one loop, so
 * a new rule is usually a new row.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flows/sensitive_page_guard.h"

using namespace zolta;
using namespace zolta::flow_trust;

namespace {

// The messages are spelled out here in full, so a change of wording must be made in both places.
std::string const HOST_MESSAGE = "Tên miền không hợp lệ (chỉ nhập tên miền, ví dụ myaccount.google.com).";
std::string const PATH_MESSAGE = "Đường dẫn phải bắt đầu bằng / và không có khoảng trắng.";
std::string const FLOW_MESSAGE = "Flow ID không hợp lệ";

// A host of exactly `length` bytes made of 63-byte labels joined by dots.
std::string host_of_length(std::size_t length)
{
    // A length of 253 gives labels of 63, 63, 63 and 61 bytes with three dots. A length that is a
    // multiple of 64 would end in a dot, because the dot uses up the last byte.
    std::string host;
    while (host.size() < length) {
        if (!host.empty())
            host.push_back('.');
        host.append(std::min<std::size_t>(63, length - host.size()), 'a');
    }
    return host;
}

SensitivePageException exception_of(std::optional<std::string> flow_id, std::string host,
    std::optional<std::string> path_prefix)
{
    // The fields are taken as given, without trimming, so callers pass text in its normalized
    // form.
    return SensitivePageException { .flow_id = std::move(flow_id), .host = std::move(host), .path_prefix = std::move(path_prefix) };
}

}

TEST(SensitivePageExceptionRules, HostsAreBareDomainNamesInLowerCase)
{
    // These guard the helper itself: a host ending in a dot would be refused for its shape, and
    // the length limit would go untested.
    ASSERT_EQ(host_of_length(253).size(), 253u);
    ASSERT_EQ(host_of_length(253).back(), 'a');

    struct Case {
        std::string host;
        // No value means the host must be refused with HOST_MESSAGE.
        std::optional<std::string> normalized;
    };
    Case const cases[] = {
        { "  MyAccount.Google.COM \t", "myaccount.google.com" },
        { "a-b.c1", "a-b.c1" },
        { "192.168.0.1", "192.168.0.1" },
        { host_of_length(253), host_of_length(253) },
        { host_of_length(254), std::nullopt },
        { "localhost", std::nullopt },
        { "a..b", std::nullopt },
        { ".a.b", std::nullopt },
        { "a.b.", std::nullopt },
        { "a.b:443", std::nullopt },
        { "a_b.c", std::nullopt },
        { "bücher.de", std::nullopt },
        { "a b.c", std::nullopt },
        { "https://a.b", std::nullopt },
        { "", std::nullopt },
        { "   ", std::nullopt },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.host.substr(0, 40));
        auto normalized = normalize_exception(std::nullopt, test.host, std::nullopt);
        if (test.normalized) {
            // The ASSERT has to come before the dereference, since a refused host leaves no
            // exception to read.
            ASSERT_TRUE(normalized) << normalized.error();
            EXPECT_EQ(normalized->host, *test.normalized);
        } else {
            ASSERT_FALSE(normalized);
            EXPECT_EQ(normalized.error(), HOST_MESSAGE);
        }
    }
}

TEST(SensitivePageExceptionRules, PathPrefixesAndFlowIdsAreTrimmedAndBlankOnesDropped)
{
    struct Case {
        std::optional<std::string_view> flow_id;
        std::optional<std::string_view> path_prefix;
        Result<SensitivePageException> expected;
    };
    // With the slash these are 512 and 513 bytes, the longest prefix accepted and the first one
    // refused.
    std::string const longest = "/" + std::string(511, 'p');
    std::string const too_long = "/" + std::string(512, 'p');
    Case const cases[] = {
        { std::nullopt, std::nullopt, exception_of(std::nullopt, "a.b", std::nullopt) },
        { " f-1 ", "  /settings  ", exception_of("f-1", "a.b", "/settings") },
        { "   ", "   ", exception_of(std::nullopt, "a.b", std::nullopt) },
        { "", "", exception_of(std::nullopt, "a.b", std::nullopt) },
        { std::nullopt, longest, exception_of(std::nullopt, "a.b", longest) },
        { std::nullopt, too_long, fail(PATH_MESSAGE) },
        { std::nullopt, "settings", fail(PATH_MESSAGE) },
        { std::nullopt, "/a b", fail(PATH_MESSAGE) },
        { std::nullopt, "/a\u3000b", fail(PATH_MESSAGE) },
        { "a b", std::nullopt, fail(FLOW_MESSAGE) },
        { "a/b", "/x", fail(FLOW_MESSAGE) },
        // The checks run host first, then path, then flow id.
        { "a b", "x", fail(PATH_MESSAGE) },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(std::string(test.flow_id.value_or("<none>")) + " " + std::string(test.path_prefix.value_or("<none>")).substr(0, 20));
        // The host is padded and in upper case in each row, yet the expected exceptions hold
        // "a.b".
        EXPECT_EQ(normalize_exception(test.flow_id, " A.B ", test.path_prefix), test.expected);
    }
    // With all three parts wrong, the host's message is the one returned.
    EXPECT_EQ(normalize_exception("a b", "nodot", "x").error(), HOST_MESSAGE);
}

TEST(SensitivePageExceptionRules, AddingKeepsOneCopyOfEachDistinctException)
{
    // The guard starts switched off to show that adding an exception neither needs it on nor turns
    // it on.
    SensitivePageGuard guard { .enabled = false, .exceptions = {} };
    add_exception(guard, exception_of(std::nullopt, "a.b", std::nullopt));
    add_exception(guard, exception_of(std::nullopt, "a.b", std::nullopt));
    add_exception(guard, exception_of("f", "a.b", std::nullopt));
    add_exception(guard, exception_of(std::nullopt, "a.b", "/x"));
    add_exception(guard, exception_of("f", "a.b", "/x"));
    add_exception(guard, exception_of("f", "a.b", "/x"));
    add_exception(guard, exception_of(std::nullopt, "c.d", std::nullopt));
    EXPECT_FALSE(guard.enabled);
    // Seven calls leave five entries in the order they were first added. Two exceptions are the
    // same only if flow id, host and path prefix all match, so a wider one does not swallow a
    // narrower one.
    EXPECT_EQ(guard.exceptions,
        (std::vector<SensitivePageException> { exception_of(std::nullopt, "a.b", std::nullopt),
            exception_of("f", "a.b", std::nullopt), exception_of(std::nullopt, "a.b", "/x"),
            exception_of("f", "a.b", "/x"), exception_of(std::nullopt, "c.d", std::nullopt) }));
}
