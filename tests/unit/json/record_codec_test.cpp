/*
 * Checks how C++ structs are turned into JSON and back, using two sample records that together
 * cover text, numbers, lists, nested records and free-form values. Each record names itself and
 * lists its keys in a static table, and the same table drives both the reader and the writer. Most
 * tests feed a short text to the reader and compare either the filled struct or the exact wording
 * of the refusal. The rest write a record, as text or as a JSON value, and compare the result with
 * a literal, with the record read back, or with the other written form.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record_codec.h"

using namespace zolta;

namespace {

// Used both as an optional member and as a list element, so errors raised inside it show how a
// refusal surfaces from a nested record. It declares no constructors, which keeps it an aggregate
// that the tests can fill with braces such as { "in", 65535 }.
struct Inner {
    std::string name;
    std::uint16_t port = 0;

    // This text is what a type error prints: a string given for the record yields "expected struct
    // Inner".
    static constexpr std::string_view json_name = "Inner";
    static constexpr auto json_fields()
    {
        return json::fields(json::required("name", &Inner::name), json::optional("port", &Inner::port));
    }
    // Compares member by member, which lets the tests check a whole record at once, including
    // inside lists and optionals.
    bool operator==(Inner const&) const = default;
};

struct Sample {
    std::string id;
    // The initial value doubles as the default: the reader leaves it in place when the key is
    // absent, while an empty text in the document would replace it.
    std::string kind = "plain";
    bool enabled = true;
    // An empty optional is written as null, not left out, so a written record always shows the
    // same keys.
    std::optional<std::string> note;
    std::uint64_t count = 0;
    std::uint32_t width = 0;
    std::int64_t offset = 0;
    double ratio = 0;
    std::optional<Inner> inner;
    std::vector<Inner> inners;
    std::vector<std::string> tags;
    // Takes whatever JSON the key holds. nlohmann::json keeps object keys sorted, so the order
    // they had in the text is lost here.
    nlohmann::json extra;
    std::optional<std::uint64_t> limit;

    static constexpr std::string_view json_name = "Sample";
    // The order of this table is the order of the written keys, and it also settles which missing
    // key is reported first. A key that may be absent is a separate matter from a value that may
    // be null: kind can be left out but refuses null, whereas limit, a std::optional, accepts
    // both.
    static constexpr auto json_fields()
    {
        return json::fields(json::required("id", &Sample::id),
            json::optional("kind", &Sample::kind).alias("kind_name"),
            json::optional("enabled", &Sample::enabled),
            json::optional("note", &Sample::note),
            json::required("count", &Sample::count),
            json::optional("width", &Sample::width),
            json::optional("offset", &Sample::offset),
            json::optional("ratio", &Sample::ratio),
            json::optional("inner", &Sample::inner),
            json::optional("inners", &Sample::inners),
            json::optional("tags", &Sample::tags),
            json::optional("extra", &Sample::extra),
            json::optional("limit", &Sample::limit));
    }
    bool operator==(Sample const&) const = default;
};

// Supplies the two required keys, so that only the member under test can cause a refusal. The
// doubled braces are how fmt writes literal ones: given "width":-1 the result is
// {"id":"s","count":1,"width":-1}. The member is pasted in as it stands and must already be valid
// JSON with its key.
std::string with_member(std::string_view member)
{
    return fmt::format(R"({{"id":"s","count":1,{}}})", member);
}

}

TEST(RecordCodec, MinimalRecordTakesDefaultsAndWritesEveryKeyInOrder)
{
    // The keys come in the opposite order to the table: reading does not depend on order, and the
    // text written below returns to the table's.
    auto sample = json::parse_record<Sample>(R"({"count":3,"id":"a"})");
    ASSERT_TRUE(sample) << sample.error();
    EXPECT_EQ(sample->kind, "plain");
    EXPECT_TRUE(sample->enabled);
    EXPECT_FALSE(sample->note);
    EXPECT_TRUE(sample->extra.is_null());
    EXPECT_EQ(json::to_json_text(*sample),
        R"({"id":"a","kind":"plain","enabled":true,"note":null,"count":3,"width":0,"offset":0,"ratio":0.0,)"
        R"("inner":null,"inners":[],"tags":[],"extra":null,"limit":null})");
}

TEST(RecordCodec, FullRecordRoundTrips)
{
    Sample sample {
        .id = "full",
        .kind = "k",
        .enabled = false,
        .note = "n",
        .count = 18446744073709551615ULL,
        .width = 4294967295U,
        .offset = -7,
        .ratio = 0.1,
        .inner = Inner { "in", 65535 },
        .inners = { Inner { "x", 1 }, Inner { "y", 2 } },
        .tags = { "t1", "t2" },
        .extra = nlohmann::json::parse(R"({"z":1,"a":[true,null]})"),
        .limit = 90,
    };
    auto compact = json::to_json_text(sample);
    // The largest u64, u32 and u16 values must come out digit for digit, and 0.1 in its short
    // form. The keys of extra went in as z, a and come out as a, z.
    EXPECT_EQ(compact,
        R"({"id":"full","kind":"k","enabled":false,"note":"n","count":18446744073709551615,"width":4294967295,)"
        R"("offset":-7,"ratio":0.1,"inner":{"name":"in","port":65535},"inners":[{"name":"x","port":1},)"
        R"({"name":"y","port":2}],"tags":["t1","t2"],"extra":{"a":[true,null],"z":1},"limit":90})");
    auto back = json::parse_record<Sample>(compact);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, sample);

    auto pretty = json::to_json_text(sample, json::JsonStyle::Pretty);
    EXPECT_TRUE(pretty.starts_with("{\n  \"id\": \"full\",\n  \"kind\": \"k\","));
    EXPECT_FALSE(pretty.ends_with("\n"));
    EXPECT_EQ(json::parse_record<Sample>(pretty).value(), sample);
}

TEST(RecordCodec, RefusesMissingAndRepeatedKeys)
{
    struct Case {
        std::string text;
        std::string error;
    };
    // A text lacking several required keys is refused for the first one in the table: {} names id,
    // not count. For a nested record the message carries the bare key, without the path to it.
    Case const cases[] = {
        { R"({"count":1})", "missing field `id`" },
        { R"({})", "missing field `id`" },
        { R"({"id":"a"})", "missing field `count`" },
        { R"({"id":"a","count":1,"inner":{"port":1}})", "missing field `name`" },
        { R"({"id":"a","count":1,"id":"a"})", "duplicate field `id`" },
        { R"({"id":"a","count":1,"inner":{"name":"x","name":"x"}})", "duplicate field `name`" },
        { R"({"id":"a","count":1,"inners":[{"name":"x"},{"name":"y","port":1,"port":2}]})", "duplicate field `port`" },
        // The main key and its alias fill one member, so both together are a repeat, named by the main key.
        { R"({"id":"a","count":1,"kind":"x","kind_name":"y"})", "duplicate field `kind`" },
        // Repeats are refused anywhere in the text, inside skipped keys and generic values too.
        { R"({"id":"a","count":1,"unknown":{"q":1,"q":2}})", "duplicate field `q`" },
        { R"({"id":"a","count":1,"extra":{"q":1,"q":2}})", "duplicate field `q`" },
    };
    for (auto const& entry : cases) {
        auto sample = json::parse_record<Sample>(entry.text);
        // Leaves the test when a text is accepted, because the next line reads an error that only
        // a refusal holds.
        ASSERT_FALSE(sample) << entry.text;
        EXPECT_EQ(sample.error(), entry.error) << entry.text;
    }
}

TEST(RecordCodec, IntegersAreStrict)
{
    struct Case {
        std::string member;
        std::string error;
    };
    // A wrong kind of value gives "invalid type", a whole number outside the range gives "invalid
    // value". 5.0 and 1e2 are refused although they equal whole numbers, since the parser stores
    // them as floating point. 18446744073709551616 is one past the largest u64, so the parser
    // falls back to floating point and the message speaks of a type; 9223372036854775808 still
    // fits a u64 and is only out of range for i64.
    Case const cases[] = {
        { R"("width":5.0)", "invalid type: floating point `5.0`, expected u32" },
        { R"("width":90.5)", "invalid type: floating point `90.5`, expected u32" },
        { R"("width":1e2)", "invalid type: floating point `100.0`, expected u32" },
        { R"("width":"90")", "invalid type: string \"90\", expected u32" },
        { R"("width":-1)", "invalid value: integer `-1`, expected u32" },
        { R"("width":4294967296)", "invalid value: integer `4294967296`, expected u32" },
        { R"("width":null)", "invalid type: null, expected u32" },
        { R"("inner":{"name":"x","port":65536})", "invalid value: integer `65536`, expected u16" },
        { R"("limit":-5)", "invalid value: integer `-5`, expected u64" },
        { R"("limit":18446744073709551616)", "invalid type: floating point `18446744073709551616.0`, expected u64" },
        { R"("offset":9223372036854775808)", "invalid value: integer `9223372036854775808`, expected i64" },
        { R"("offset":true)", "invalid type: boolean `true`, expected i64" },
    };
    for (auto const& entry : cases) {
        auto text = with_member(entry.member);
        auto sample = json::parse_record<Sample>(text);
        ASSERT_FALSE(sample) << text;
        EXPECT_EQ(sample.error(), entry.error) << text;
    }

    // The edges of the ranges are accepted: the lowest i64 here, and the highest u16 on the next
    // line, one below the 65536 refused above.
    EXPECT_EQ(json::parse_record<Sample>(with_member(R"("offset":-9223372036854775808)"))->offset, INT64_MIN);
    EXPECT_EQ(json::parse_record<Sample>(with_member(R"("inner":{"name":"x","port":65535})"))->inner->port, 65535);
    EXPECT_EQ(json::parse_record<Sample>(with_member(R"("limit":null)"))->limit, std::nullopt);
}

TEST(RecordCodec, OtherTypesAreStrict)
{
    struct Case {
        std::string member;
        std::string error;
    };
    // Null is refused for plain members and for list elements alike. For an optional member the
    // message names the inner type, so note given 1 expects "a string".
    Case const cases[] = {
        { R"("kind":null)", "invalid type: null, expected a string" },
        { R"("kind":5)", "invalid type: integer `5`, expected a string" },
        { R"("enabled":"true")", "invalid type: string \"true\", expected a boolean" },
        { R"("enabled":null)", "invalid type: null, expected a boolean" },
        { R"("tags":null)", "invalid type: null, expected a sequence" },
        { R"("tags":["a",null])", "invalid type: null, expected a string" },
        { R"("tags":"a")", "invalid type: string \"a\", expected a sequence" },
        { R"("inner":"x")", "invalid type: string \"x\", expected struct Inner" },
        { R"("inner":["x",1])", "invalid type: sequence, expected struct Inner" },
        { R"("ratio":"1")", "invalid type: string \"1\", expected f64" },
        { R"("note":1)", "invalid type: integer `1`, expected a string" },
    };
    for (auto const& entry : cases) {
        auto text = with_member(entry.member);
        auto sample = json::parse_record<Sample>(text);
        ASSERT_FALSE(sample) << text;
        EXPECT_EQ(sample.error(), entry.error) << text;
    }
    EXPECT_EQ(json::parse_record<Sample>("[]").error(), "invalid type: sequence, expected struct Sample");
    EXPECT_EQ(json::parse_record<Sample>("null").error(), "invalid type: null, expected struct Sample");
    // Whole numbers are accepted for a floating point member; the strictness runs only the other
    // way.
    EXPECT_EQ(json::parse_record<Sample>(with_member(R"("ratio":7)"))->ratio, 7.0);
}

TEST(RecordCodec, AliasReadsIntoTheMainKey)
{
    auto sample = json::parse_record<Sample>(with_member(R"("kind_name":"aliased")"));
    ASSERT_TRUE(sample) << sample.error();
    EXPECT_EQ(sample->kind, "aliased");
    auto written = json::to_json_value(*sample);
    EXPECT_EQ(written["kind"], "aliased");
    EXPECT_FALSE(written.contains("kind_name"));
}

TEST(RecordCodec, UnknownKeysAreSkippedWhateverTheirValue)
{
    // Keys match by exact case. Were Id taken for id it would be a repeat, and kind_Name taken for
    // the alias would be refused for its null.
    auto sample = json::parse_record<Sample>(with_member(R"("Id":5,"other":{"deep":[1,{"x":null}]},"kind_Name":null)"));
    ASSERT_TRUE(sample) << sample.error();
    EXPECT_EQ(sample->id, "s");
    EXPECT_EQ(sample->kind, "plain");
}

TEST(RecordCodec, WriterNeverFails)
{
    Sample sample;
    // The byte 0xff never occurs in UTF-8, so the writer puts U+FFFD, the bytes EF BF BD, in its
    // place and keeps the text around it.
    sample.id = std::string("bad\xff" "id");
    // The first two bytes of a three-byte character, cut short. They are replaced together by one
    // U+FFFD, not one for each byte.
    sample.tags = { std::string("\xe2\x82") };
    // JSON has no way to write NaN, so it becomes null. Such text does not read back into ratio,
    // which is not optional.
    sample.ratio = std::nan("");
    sample.extra = { { std::string("k\xff"), std::string("v\xfe") } };
    auto text = json::to_json_text(sample);
    EXPECT_NE(text.find("\"id\":\"bad\xEF\xBF\xBDid\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"ratio\":null"), std::string::npos) << text;
    EXPECT_NE(text.find("\"tags\":[\"\xEF\xBF\xBD\"]"), std::string::npos) << text;
    EXPECT_NE(text.find("\"extra\":{\"k\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\"}"), std::string::npos) << text;
    // The value form is already repaired, so a later plain dump cannot throw.
    EXPECT_NO_THROW((void)json::to_json_value(sample).dump());
}

TEST(RecordCodec, ReadsListsAndValuesAlreadyParsed)
{
    auto list = json::parse_record<std::vector<Inner>>(R"([{"name":"a"},{"name":"b","port":2}])");
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(*list, (std::vector<Inner> { { "a", 0 }, { "b", 2 } }));
    EXPECT_EQ(json::to_json_text(*list), R"([{"name":"a","port":0},{"name":"b","port":2}])");

    // An already parsed value cannot hold a repeated key; the reader applies every other rule.
    auto value = nlohmann::json::parse(R"({"name":"a","port":-1})");
    EXPECT_EQ(json::read_record<Inner>(value).error(), "invalid value: integer `-1`, expected u16");
    // A value built in code holds signed integers; they are range checked all the same.
    EXPECT_EQ(json::read_record<Inner>(nlohmann::json { { "name", "a" }, { "port", 7 } })->port, 7);
}

TEST(RecordCodec, TextIsTheValueWrittenOutInBothStyles)
{
    // Records are written straight to text; the value form (event payloads) must read the same once dumped.
    Sample full {
        .id = "a\"b\\c\n\t\x01 ü",
        .kind = "",
        .enabled = false,
        .note = std::string("bad\xff"),
        .count = 18446744073709551615ULL,
        .width = 0,
        .offset = -9223372036854775807LL - 1,
        .ratio = 1e300,
        .inner = Inner { "in", 1 },
        .inners = { Inner { "x", 1 }, Inner { "", 0 } },
        .tags = { "", "t" },
        .extra = nlohmann::json::parse(R"({"z":{"deep":[[],{},[1,2.5,-3,"s"]]},"a":[],"m":{},"n":null,"b":false})"),
        .limit = std::nullopt,
    };
    Sample empty_lists;
    empty_lists.id = "e";
    empty_lists.extra = nlohmann::json::array();
    Sample odd_numbers;
    odd_numbers.id = "n";
    // Negative zero keeps its sign in text, and the 3.0 below must stay a floating point number,
    // so both writers have to format them alike.
    odd_numbers.ratio = -0.0;
    odd_numbers.extra = 3.0;
    Sample odd_keys;
    odd_keys.id = "k";
    // Two different keys in memory that become the same text once their bad bytes are repaired.
    // The direct writer must settle that clash just as the value form does.
    odd_keys.extra = { { std::string("k\xff"), 1 }, { std::string("k\xfe"), 2 } };
    std::vector<Sample> const samples { full, empty_lists, odd_numbers, odd_keys, Sample {} };
    for (auto style : { json::JsonStyle::Compact, json::JsonStyle::Pretty }) {
        for (auto const& sample : samples)
            EXPECT_EQ(json::to_json_text(sample, style), json::dump_json(json::to_json_value(sample), style)) << sample.id;
        // The same records as one list, which in the pretty style puts each of them a level deeper
        // than when written alone.
        EXPECT_EQ(json::to_json_text(samples, style), json::dump_json(json::to_json_value(samples), style));
        EXPECT_EQ(json::to_json_text(std::vector<Sample> {}, style), "[]");
    }
}
