/*
 * Pins down what the JSON readers accept, the exact words they refuse with, how deep they let a
 * text nest, and the exact bytes the writers produce. A reader's result is tested as a boolean
 * first, then either dereferenced for the document or asked for its error(), so the tests assert
 * the outcome before touching one side. Some tests read back what was written, which ties both
 * directions together. Expected texts are compared whole, so a reworded message or a changed
 * number format fails here. The tests share two small helpers and no state.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "json/strict_json.h"

using namespace zolta;
using namespace zolta::json;

namespace {

// Zero times gives an empty string, so a builder that passes depth - 1 still yields a bare {} at
// depth 1.
std::string repeated(std::string_view piece, std::size_t times)
{
    std::string out;
    for (std::size_t index = 0; index < times; ++index)
        out += piece;
    return out;
}

// A reader's error text, or "" when it read the text.
template<typename Read>
std::string error_of(Read const& read)
{
    // Returned by value: the callers pass a temporary result, which is gone once their lambda
    // returns.
    return read ? std::string() : read.error();
}

}

TEST(StrictJson, RefusesRepeatedKeysAtEveryDepth)
{
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // The repeats sit at the top, in a nested object, in an array's second element and under two
    // arrays, so a check of the outermost object alone would pass just the first row. The first
    // and last rows repeat the value as well: equal values do not excuse a repeated key.
    Case const cases[] = {
        { R"({"a":1,"a":1})", "duplicate field `a`" },
        { R"({"outer":{"b":1,"c":2,"b":3}})", "duplicate field `b`" },
        { R"([{"x":null},{"y":1,"y":2}])", "duplicate field `y`" },
        { R"({"list":[[{"deep":{"k":1,"k":1}}]]})", "duplicate field `k`" },
    };
    for (auto const& entry : cases) {
        auto parsed = parse_json_strict(entry.text);
        // ASSERT, not EXPECT, because error() belongs to a failed read; the test must stop if the
        // text was accepted.
        ASSERT_FALSE(parsed) << entry.text;
        EXPECT_EQ(parsed.error(), entry.error) << entry.text;
    }
}

TEST(StrictJson, SameKeyInSiblingObjectsIsNotARepeat)
{
    // The key k appears four times, each in its own object, twice at the same depth within one
    // array. Keys seen must therefore be forgotten when their object closes.
    auto parsed = parse_json_strict(R"({"a":{"k":1},"b":{"k":2},"c":[{"k":3},{"k":4}]})");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ((*parsed)["c"][1]["k"], 4);
}

TEST(StrictJson, LastWinsModeKeepsTheLaterValue)
{
    // Here a goes from 1 to 3 and the nested c from 1 to 2, so the mode has to reach inner objects
    // too.
    auto parsed = parse_json(R"({"a":1,"b":{"c":1,"c":2},"a":3})", DuplicateKeys::LastWins);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, nlohmann::json::parse(R"({"a":3,"b":{"c":2}})"));
}

TEST(StrictJson, RefusesMalformedTextWithoutThrowing)
{
    // An exception that escaped the reader would fail the test by itself. Most texts break the
    // grammar, but 1e400 is well formed: it lies beyond the largest double, about 1.8e308, and
    // must be refused rather than become infinity.
    for (std::string_view text : { "", "{", "{\"a\":}", "{\"a\":1} trailing", "[1,]", "\"\xff\"", "1e400", "nul" }) {
        auto parsed = parse_json_strict(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_FALSE(parsed.error().empty());
        // The library opens its own exception messages with this prefix; it must not show through
        // in the error text.
        EXPECT_EQ(parsed.error().find("[json.exception"), std::string::npos) << parsed.error();
    }
}

TEST(StrictJson, CapsNestingDepthInEveryForm)
{
    // Each form of the reader, as an error text or "" when the text was read.
    struct Reader {
        char const* name;
        std::string (*read)(std::string_view);
    };
    // Both document kinds are paired with both ways of treating repeats, so a depth check missing
    // from one path shows up under that reader's name.
    Reader const readers[] = {
        { "sorted, repeats refused", [](std::string_view text) { return error_of(parse_json_strict(text)); } },
        { "sorted, last wins",
            [](std::string_view text) { return error_of(parse_json(text, DuplicateKeys::LastWins)); } },
        { "ordered, repeats refused",
            [](std::string_view text) { return error_of(parse_ordered_json(text, DuplicateKeys::Refuse)); } },
        { "ordered, last wins",
            [](std::string_view text) { return error_of(parse_ordered_json(text, DuplicateKeys::LastWins)); } },
    };
    auto const arrays = [](std::size_t depth) { return repeated("[", depth) + repeated("]", depth); };
    // The {} in the middle is the innermost level, so depth - 1 wrappers go round it: a depth of 3
    // gives {"a":{"a":{}}}. The depth must be at least 1, since the subtraction is unsigned.
    auto const objects = [](std::size_t depth) { return repeated("{\"a\":", depth - 1) + "{}" + repeated("}", depth - 1); };
    struct Case {
        std::string text;
        // A view is enough here because it points at literals, while text owns characters built at
        // run time.
        std::string_view error;
    };
    // The limit is inclusive: MAX_NESTING_DEPTH levels are read, one more is refused. The last row
    // opens one array and then 100000 pairs of object and array, 200001 levels with none closed,
    // and must still report the depth rather than the early end of the text.
    Case const cases[] = {
        { arrays(MAX_NESTING_DEPTH), "" },
        { objects(MAX_NESTING_DEPTH), "" },
        { arrays(MAX_NESTING_DEPTH + 1), "recursion limit exceeded" },
        { objects(MAX_NESTING_DEPTH + 1), "recursion limit exceeded" },
        // Far deeper than any stack could walk, whole or cut off, is refused just the same.
        { arrays(100000), "recursion limit exceeded" },
        { repeated("{\"a\":", 200000), "recursion limit exceeded" },
        { "[" + repeated("{\"a\":[", 100000), "recursion limit exceeded" },
    };
    for (auto const& reader : readers) {
        for (auto const& entry : cases)
            EXPECT_EQ(reader.read(entry.text), entry.error) << reader.name << ": " << entry.text.substr(0, 40);
    }
}

// A reader given more room takes exactly that much: what carries a value a request may carry reads one as deep
// as the envelope allows, and is refused one level past it.
TEST(StrictJson, ReadersGivenRoomTakeTheirOwnDepth)
{
    auto const arrays = [](std::size_t depth) { return repeated("[", depth) + repeated("]", depth); };
    struct Reader {
        char const* name;
        std::string (*read)(std::string_view);
    };
    Reader const readers[] = {
        { "sorted, repeats refused",
            [](std::string_view text) { return error_of(parse_json_strict(text, ENVELOPED_NESTING_DEPTH)); } },
        { "sorted, last wins",
            [](std::string_view text) { return error_of(parse_json(text, DuplicateKeys::LastWins, ENVELOPED_NESTING_DEPTH)); } },
        { "ordered, last wins",
            [](std::string_view text) { return error_of(parse_ordered_json(text, DuplicateKeys::LastWins, ENVELOPED_NESTING_DEPTH)); } },
    };
    // The inclusive edge again, now at the depth passed as an argument instead of the default.
    for (auto const& reader : readers) {
        EXPECT_EQ(reader.read(arrays(ENVELOPED_NESTING_DEPTH)), "") << reader.name;
        EXPECT_EQ(reader.read(arrays(ENVELOPED_NESTING_DEPTH + 1)), NESTED_TOO_DEEP) << reader.name;
        EXPECT_EQ(reader.read(arrays(100000)), NESTED_TOO_DEEP) << reader.name;
    }

    struct Depth {
        char const* text;
        std::size_t depth;
    };
    // Counts the containers on the deepest path; a scalar is 0 and an empty container 1. In
    // [1,[2],{"a":[[3]]}] the path is array, object, array, array, hence 4.
    for (auto const& [text, depth] : { Depth { "1", 0 }, Depth { "[]", 1 }, Depth { "{}", 1 }, Depth { R"([1,[2],{"a":[[3]]}])", 4 },
             Depth { R"({"a":{},"b":[[]]})", 3 } })
        EXPECT_EQ(nesting_depth(parse_json_strict(text).value()), depth) << text;
    // Ties the two together: the reader's limit and nesting_depth must count levels alike.
    EXPECT_EQ(nesting_depth(parse_json_strict(arrays(MAX_NESTING_DEPTH)).value()), MAX_NESTING_DEPTH);
}

TEST(StrictJson, OrderedFormKeepsMembersAsWritten)
{
    auto parsed = parse_ordered_json(R"({"b":1,"a":{"z":[1,{"y":2,"x":3}],"c":null},"b":4})", DuplicateKeys::LastWins);
    ASSERT_TRUE(parsed) << parsed.error();
    // A repeated key keeps the place of its first appearance and the value of its last, as the library does.
    EXPECT_EQ(dump_json(*parsed), R"({"b":4,"a":{"z":[1,{"y":2,"x":3}],"c":null}})");
    // Members of an ordered_json are compared in order, so this also checks their places against
    // the library's own reading.
    EXPECT_EQ(*parsed, nlohmann::ordered_json::parse(R"({"b":1,"a":{"z":[1,{"y":2,"x":3}],"c":null},"b":4})"));

    auto refused = parse_ordered_json(R"({"list":[{"k":1,"k":2}]})", DuplicateKeys::Refuse);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "duplicate field `k`");
    for (std::string_view text : { "", "{", "[1,]", "1e400", "{} x" })
        EXPECT_FALSE(parse_ordered_json(text, DuplicateKeys::LastWins)) << text;
}

TEST(StrictJson, ParsesScalarsAndKeepsNumberKinds)
{
    // The first number is 2^64 - 1, the largest std::uint64_t, which neither a signed integer nor
    // a double can hold exactly. 5.0 must stay a float although its value is whole.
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
    // The literal is split because b is a hex digit and would otherwise be taken into the \xff
    // escape.
    value["alpha"] = std::string("a\xff" "b");
    value["list"] = nlohmann::json::array();
    // Keys sort by byte, so the capital A (0x41) comes before a (0x61). The byte 0xFF cannot occur
    // in UTF-8 and turns into U+FFFD, written EF BF BD.
    EXPECT_EQ(dump_json(value), "{\"Alpha\":2,\"alpha\":\"a\xEF\xBF\xBD" "b\",\"list\":[],\"zeta\":1}");
    EXPECT_EQ(dump_json(nlohmann::json::parse(R"({"a":[1,{"b":null}],"e":{}})"), JsonStyle::Pretty),
        "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"e\": {}\n}");
    // JSON has no form for NaN, so null stands in.
    EXPECT_EQ(dump_json(nlohmann::json(std::nan(""))), "null");

    // An order-keeping document is written as its generic form would be, without making that form.
    auto const ordered = parse_ordered_json(R"({"z":{"b":[{"y":1,"x":2}],"a":"\u00e9"},"A":[],"_":null,"a":{}})",
        DuplicateKeys::Refuse).value();
    // Converting to nlohmann::json sorts the members at each level, which makes it the reference.
    // The document has keys out of order at three levels.
    for (auto style : { JsonStyle::Compact, JsonStyle::Pretty })
        EXPECT_EQ(dump_sorted_json(ordered, style), dump_json(nlohmann::json(ordered), style));
}

TEST(StrictJson, OrderedCopyKeepsAscendingOrderAndRepairsText)
{
    nlohmann::json value;
    // 0xC3 opens a two-byte character whose second byte is absent; the lone byte becomes one
    // replacement character.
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
    // Scalars are described with their value, containers by kind alone. 90.0 keeps its fraction,
    // which tells it from the integer 90.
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
        // The comparison is exact, with no tolerance. It cannot tell -0.0 from 0.0, which compare
        // equal, so the sign of zero rests on the text check above.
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

    // Long runs are looked through eight bytes at a time: every character that needs its escape gets it, at every
    // place in a run and next to bytes of every kind (UTF-8 from 0x80 up passes as it is).
    for (char special : { '"', '\\', '\x00', '\x1f', '\n' }) {
        // The run has 24 bytes before the insertion, so the special character visits each offset
        // within three eight-byte steps. The second copy starts at byte 30 (25 + 5 bytes of
        // UTF-8), which puts it at another offset.
        for (std::size_t at = 0; at < 24; ++at) {
            std::string run = "abcdefgh\x7f\x20~ijklmnopqrstu";
            // Inserting by count and character lets '\x00' go in like the others; as a C string it
            // would be empty.
            run.insert(at, 1, special);
            run += "\xc3\xa9\xe2\x82\xac" + run;
            nlohmann::json value = run;
            auto const written = dump_json(value);
            EXPECT_EQ(written, value.dump()) << "escape at " << at;
            EXPECT_EQ(parse_json_strict(written).value(), value) << "escape at " << at;
        }
    }
}
