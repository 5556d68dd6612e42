#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "json/strict_json.h"

using namespace zolta;
using namespace zolta::json;

namespace {

std::string repeated(std::string_view piece, std::size_t times)
{
    std::string out;
    for (std::size_t index = 0; index < times; ++index)
        out += piece;
    return out;
}

}

TEST(StrictJson, RefusesRepeatedKeysAtEveryDepth)
{
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    Case const cases[] = {
        { R"({"a":1,"a":1})", "duplicate field `a`" },
        { R"({"outer":{"b":1,"c":2,"b":3}})", "duplicate field `b`" },
        { R"([{"x":null},{"y":1,"y":2}])", "duplicate field `y`" },
        { R"({"list":[[{"deep":{"k":1,"k":1}}]]})", "duplicate field `k`" },
    };
    for (auto const& entry : cases) {
        auto parsed = parse_json_strict(entry.text);
        ASSERT_FALSE(parsed) << entry.text;
        EXPECT_EQ(parsed.error(), entry.error) << entry.text;
    }
}

TEST(StrictJson, SameKeyInSiblingObjectsIsNotARepeat)
{
    auto parsed = parse_json_strict(R"({"a":{"k":1},"b":{"k":2},"c":[{"k":3},{"k":4}]})");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ((*parsed)["c"][1]["k"], 4);
}

TEST(StrictJson, LastWinsModeKeepsTheLaterValue)
{
    auto parsed = parse_json(R"({"a":1,"b":{"c":1,"c":2},"a":3})", DuplicateKeys::LastWins);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, nlohmann::json::parse(R"({"a":3,"b":{"c":2}})"));
}

TEST(StrictJson, RefusesMalformedTextWithoutThrowing)
{
    for (std::string_view text : { "", "{", "{\"a\":}", "{\"a\":1} trailing", "[1,]", "\"\xff\"", "1e400", "nul" }) {
        auto parsed = parse_json_strict(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_FALSE(parsed.error().empty());
        EXPECT_EQ(parsed.error().find("[json.exception"), std::string::npos) << parsed.error();
    }
}

TEST(StrictJson, CapsNestingDepth)
{
    auto deep_ok = repeated("[", MAX_NESTING_DEPTH) + repeated("]", MAX_NESTING_DEPTH);
    EXPECT_TRUE(parse_json_strict(deep_ok));

    auto too_deep = repeated("[", MAX_NESTING_DEPTH + 1) + repeated("]", MAX_NESTING_DEPTH + 1);
    auto parsed = parse_json_strict(too_deep);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "recursion limit exceeded");

    // A hostile body far deeper than any stack could walk is refused just the same.
    auto hostile = repeated("{\"a\":", 200000);
    EXPECT_FALSE(parse_json_strict(hostile));
}

TEST(StrictJson, ParsesScalarsAndKeepsNumberKinds)
{
    auto parsed = parse_json_strict(R"({"u":18446744073709551615,"i":-5,"f":5.0,"s":"é","t":true,"n":null})");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_TRUE((*parsed)["u"].is_number_unsigned());
    EXPECT_EQ((*parsed)["u"].get<std::uint64_t>(), 18446744073709551615ULL);
    EXPECT_TRUE((*parsed)["i"].is_number_integer());
    EXPECT_TRUE((*parsed)["f"].is_number_float());
    EXPECT_EQ((*parsed)["s"], "é");
}

TEST(StrictJson, DumpOrdersGenericMembersByKeyAndReplacesInvalidUtf8)
{
    nlohmann::json value;
    value["zeta"] = 1;
    value["Alpha"] = 2;
    value["alpha"] = std::string("a\xff" "b");
    value["list"] = nlohmann::json::array();
    EXPECT_EQ(dump_json(value), "{\"Alpha\":2,\"alpha\":\"a\xEF\xBF\xBD" "b\",\"list\":[],\"zeta\":1}");
    EXPECT_EQ(dump_json(nlohmann::json::parse(R"({"a":[1,{"b":null}],"e":{}})"), JsonStyle::Pretty),
        "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"e\": {}\n}");
    EXPECT_EQ(dump_json(nlohmann::json(std::nan(""))), "null");
}

TEST(StrictJson, OrderedCopyKeepsAscendingOrderAndRepairsText)
{
    nlohmann::json value;
    value["b"] = std::string("\xc3");
    value["a"] = { 1, 2 };
    auto copy = to_ordered_json(value);
    EXPECT_EQ(dump_json(copy), "{\"a\":[1,2],\"b\":\"\xEF\xBF\xBD\"}");
}

TEST(StrictJson, DescribesValuesForTypeErrors)
{
    struct Case {
        std::string_view text;
        std::string_view described;
    };
    Case const cases[] = {
        { "null", "null" },
        { "true", "boolean `true`" },
        { "90", "integer `90`" },
        { "-5", "integer `-5`" },
        { "90.5", "floating point `90.5`" },
        { "90.0", "floating point `90.0`" },
        { "\"90\"", "string \"90\"" },
        { "[]", "sequence" },
        { "{}", "map" },
    };
    for (auto const& entry : cases)
        EXPECT_EQ(describe_value(parse_json_strict(entry.text).value()), entry.described) << entry.text;
    EXPECT_EQ(invalid_type(nlohmann::json("x"), "struct ProfileEntry"),
        "invalid type: string \"x\", expected struct ProfileEntry");
}

TEST(StrictJson, WritesNumbersInTheirShortestRoundTripForm)
{
    struct Case {
        double number;
        std::string_view text;
    };
    Case const cases[] = {
        { 55.75246899802681, "55.75246899802681" },
        { -2.522923758208279e-228, "-2.522923758208279e-228" },
        { 0.1, "0.1" },
        { 1.0, "1.0" },
        { -0.0, "-0.0" },
        { 1e300, "1e300" },
        { 13.7563, "13.7563" },
        // Exponents are written bare: no "+", no leading zeros.
        { 1.5e-7, "1.5e-7" },
        { 1e21, "1e21" },
        { -1e21, "-1e21" },
        { 1e15, "1e15" },
        { 1e-5, "1e-5" },
        { 1.7976931348623157e308, "1.7976931348623157e308" },
        { 5e-324, "5e-324" },
        { 100.0, "100.0" },
    };
    for (auto const& entry : cases) {
        auto text = dump_json(nlohmann::json(entry.number));
        EXPECT_EQ(text, entry.text);
        EXPECT_EQ(parse_json_strict(text).value().get<double>(), entry.number) << text;
    }
    EXPECT_EQ(dump_json(nlohmann::json::parse("[-9223372036854775808,18446744073709551615]")),
        "[-9223372036854775808,18446744073709551615]");
}

TEST(StrictJson, EscapesOnlyWhatJsonRequires)
{
    nlohmann::json text = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f é");
    EXPECT_EQ(dump_json(text), "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é\"");
    EXPECT_EQ(parse_json_strict(dump_json(text)).value(), text);
}
