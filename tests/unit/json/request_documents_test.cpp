#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/request_memory.h"
#include "json/strict_json.h"
#include "support/document_budget_limit.h"
#include "support/small_steps_flow.h"

using namespace zolta;

// Documents that clients send are bounded by what their values take once built, not only by their text: two
// characters can become eighty bytes. The bound is the whole budget of documents, whatever the text: a flow of
// many small steps reads. What the values take is charged to the request being handled, small documents without
// ever waiting.

namespace {

constexpr std::size_t MEBIBYTE = 1024 * 1024;

// `count` copies of `element` in an array.
std::string array_of(std::string_view element, std::size_t count)
{
    std::string text = "[";
    text.reserve(count * (element.size() + 1) + 2);
    for (std::size_t index = 0; index < count; ++index) {
        if (index > 0)
            text += ',';
        text += element;
    }
    return text + "]";
}

// Objects such as an API takes in bulk: a link, a title and a number each.
std::string records_of(std::size_t text_bytes)
{
    std::string text = "[";
    for (std::size_t index = 0; text.size() < text_bytes; ++index) {
        if (index > 0)
            text += ',';
        text += fmt::format(R"({{"url":"https://example.com/pages/{}","title":"Page {}","n":{}}})", index, index, index);
    }
    return text + "]";
}

// An account that notes what it is asked for, and refuses once it has granted `room` bytes that were not small.
class NotedMemory final : public RequestMemory {
public:
    explicit NotedMemory(std::size_t room = SIZE_MAX)
        : m_room(room)
    {
    }

    bool take(std::size_t bytes, bool small) override
    {
        asked.emplace_back(bytes, small);
        if (!small) {
            if (bytes > m_room)
                return false;
            m_room -= bytes;
        }
        granted += bytes;
        return true;
    }

    std::vector<std::pair<std::size_t, bool>> asked;
    std::size_t granted { 0 };

private:
    std::size_t m_room;
};

}

TEST(RequestDocuments, ValuesPastTheWholeBudgetAreRefusedOtherReadersAreNot)
{
    DocumentBudgetLimit const budget(32 * MEBIBYTE);
    struct Case {
        char const* name;
        std::string text;
        bool read_from_a_client;
    };
    std::vector<Case> const cases = {
        { "empty objects, 1.5 megabytes", array_of("{}", 500'000), false },
        { "zeros, 2.4 megabytes", array_of("0", 1'200'000), false },
        { "empty texts, 2 megabytes", array_of(R"("")", 700'000), false },
        { "empty objects, a small body's worth", array_of("{}", 64 * 1024 / 3), true },
        { "one text of twenty megabytes", "{\"data\":\"" + std::string(20 * MEBIBYTE, 'x') + "\"}", true },
        { "two megabytes of small records", records_of(2 * MEBIBYTE), true },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto const from_client = json::parse_request_json(entry.text, json::DuplicateKeys::LastWins);
        EXPECT_EQ(from_client.has_value(), entry.read_from_a_client);
        if (!from_client) {
            EXPECT_EQ(from_client.error(), "the document's values take too much memory");
        }
        // The order-keeping form, whose objects take less, gets the same verdict.
        auto const ordered = json::parse_ordered_request_json(entry.text, json::DuplicateKeys::LastWins);
        EXPECT_EQ(ordered.has_value(), entry.read_from_a_client);
        // Files and peers are read whatever their values take.
        EXPECT_TRUE(json::parse_json(entry.text, json::DuplicateKeys::LastWins).has_value());
    }
}

// However many times its text its values take: a long flow of small steps reads within the budget of documents.
TEST(RequestDocuments, AFlowOfManySmallStepsReads)
{
    auto const flow = test::small_steps_flow("long", 40'000);
    ASSERT_GE(flow.size(), 10'000'000u);
    NotedMemory memory;
    RequestMemoryScope scope(&memory);
    auto const read = json::parse_ordered_request_json(flow, json::DuplicateKeys::LastWins);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)["nodes"].size(), 40'000u);
    EXPECT_GT(memory.granted, 3 * flow.size()) << "its values take less than three times its text";
    EXPECT_TRUE(json::check_request_json(flow, json::DuplicateKeys::LastWins));
}

TEST(RequestDocuments, WhatTheValuesTakeIsChargedToTheRequestSmallDocumentsWithoutWaiting)
{
    // A small document: one small step.
    {
        NotedMemory memory;
        RequestMemoryScope scope(&memory);
        ASSERT_TRUE(json::parse_request_json(R"({"name":"profile","count":3})", json::DuplicateKeys::LastWins));
        ASSERT_EQ(memory.asked.size(), 1u);
        EXPECT_TRUE(memory.asked.front().second);
    }
    // A large one: about what its values take, the first two megabytes as a small document's, the rest not.
    {
        NotedMemory memory;
        RequestMemoryScope scope(&memory);
        auto const text = array_of("{}", 100'000);
        ASSERT_TRUE(json::parse_request_json(text, json::DuplicateKeys::LastWins));
        EXPECT_GE(memory.granted, 100'000u * 80);
        EXPECT_LE(memory.granted, 100'000u * 160);
        std::size_t small = 0;
        bool past_small = false;
        for (auto const& [bytes, is_small] : memory.asked) {
            EXPECT_FALSE(is_small && past_small) << "a small step after a large one";
            past_small = past_small || !is_small;
            small += is_small ? bytes : 0;
        }
        EXPECT_TRUE(past_small);
        EXPECT_LE(small, 2 * MEBIBYTE);
    }
    // An account that finds no room refuses the document, and nothing more is asked of it.
    {
        NotedMemory memory(MEBIBYTE);
        RequestMemoryScope scope(&memory);
        auto const refused = json::parse_request_json(array_of("{}", 100'000), json::DuplicateKeys::LastWins);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "no memory is free to read the document now; try again later");
        EXPECT_FALSE(memory.asked.back().second);
        EXPECT_LE(memory.granted, 3 * MEBIBYTE + 256 * 1024);
    }
    // Outside a request, or for other readers, nothing is charged.
    {
        NotedMemory memory;
        {
            RequestMemoryScope scope(&memory);
            ASSERT_TRUE(json::parse_json(array_of("{}", 100'000), json::DuplicateKeys::LastWins));
        }
        ASSERT_TRUE(json::parse_request_json(array_of("{}", 100'000), json::DuplicateKeys::LastWins));
        EXPECT_TRUE(memory.asked.empty());
    }
}

TEST(RequestDocuments, AReaderOfSomeMembersGetsThemAloneUnderTheWholeDocumentsVerdict)
{
    DocumentBudgetLimit const budget(32 * MEBIBYTE);
    std::array<std::string_view, 2> const wanted { "title", "tags" };
    auto const document = [](std::string_view steps) {
        return fmt::format(R"({{"title":"T","steps":{},"extra":{{"title":"inner"}},"tags":["a"],"title":"Later"}})", steps);
    };

    // Only the wanted members of the top-level object are built; a repeated one keeps its later value.
    NotedMemory memory;
    {
        RequestMemoryScope scope(&memory);
        auto const read = json::parse_request_json_members(document(array_of("{}", 100'000)), wanted);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, (nlohmann::json { { "title", "Later" }, { "tags", { "a" } } }));
    }
    // What was only read is not charged: the steps' ten megabytes of values are not the request's.
    EXPECT_LE(memory.granted, 256u * 1024);

    struct Case {
        char const* name;
        std::string text;
        std::string refusal;
    };
    std::vector<Case> const cases = {
        { "values past the rule in a member not wanted", document(array_of("{}", 500'000)), "the document's values take too much memory" },
        { "nesting past the limit in a member not wanted", document(std::string(200, '[') + std::string(200, ']')), "recursion limit exceeded" },
        { "text that is not JSON in a member not wanted", document("[1,]"), "" },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto const read = json::parse_request_json_members(entry.text, wanted);
        ASSERT_FALSE(read);
        if (!entry.refusal.empty()) {
            EXPECT_EQ(read.error(), entry.refusal);
        }
        EXPECT_FALSE(json::parse_request_json(entry.text, json::DuplicateKeys::LastWins));
    }

    // A document that is not an object has no members: null, under the same rule.
    EXPECT_EQ(json::parse_request_json_members(array_of("{}", 1'000), wanted).value(), nullptr);
    EXPECT_EQ(json::parse_request_json_members(array_of("{}", 500'000), wanted).error(), "the document's values take too much memory");
}

// A member read as a record answers null when it gives a key twice anywhere inside it, as its record reader would
// refuse it; the other members, and the document itself, keep the later value of a key given twice.
TEST(RequestDocuments, AMemberReadAsARecordThatRepeatsAKeyIsNull)
{
    std::array<std::string_view, 2> const wanted { "title", "inputs" };
    std::array<std::string_view, 1> const records { "inputs" };
    struct Case {
        char const* text;
        nlohmann::json read;
    };
    std::vector<Case> const cases = {
        { R"({"title":"T","inputs":[{"name":"a"},{"name":"b","label":"L"}]})",
            { { "title", "T" }, { "inputs", { { { "name", "a" } }, { { "name", "b" }, { "label", "L" } } } } } },
        { R"({"title":"T","inputs":[{"name":"a","name":"b"}]})", { { "title", "T" }, { "inputs", nullptr } } },
        { R"({"inputs":[{"name":"a","default":{"x":[{"y":1,"y":2}]}}],"title":"T"})",
            { { "title", "T" }, { "inputs", nullptr } } },
        { R"({"inputs":{"a":1,"a":2}})", { { "inputs", nullptr } } },
        // The member given twice keeps its later value, whichever of the two repeats a key inside.
        { R"({"inputs":[{"name":"a","name":"b"}],"inputs":[{"name":"c"}]})", { { "inputs", { { { "name", "c" } } } } } },
        { R"({"inputs":[{"name":"c"}],"inputs":[{"name":"a","name":"b"}]})", { { "inputs", nullptr } } },
        // Keys given twice elsewhere keep their later value.
        { R"({"title":"A","title":"B","steps":[{"x":1,"x":2}],"inputs":[]})", { { "title", "B" }, { "inputs", nlohmann::json::array() } } },
        { R"({"title":{"x":1,"x":2},"inputs":[]})", { { "title", { { "x", 2 } } }, { "inputs", nlohmann::json::array() } } },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.text);
        auto const read = json::parse_request_json_members(entry.text, wanted, records);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, entry.read);
    }
}

TEST(RequestDocuments, RepeatedKeysOfObjectsWithManyMembersAreFoundInTheOrderedForm)
{
    // Members k0 .. k4999, then `repeated` again.
    auto const object_with = [](std::string_view repeated) {
        std::string text = "{";
        for (int index = 0; index < 5'000; ++index)
            text += fmt::format(R"("k{}":{},)", index, index);
        return text + fmt::format(R"("{}":"again"}})", repeated);
    };
    for (auto const* repeated : { "k0", "k31", "k32", "k4999" }) {
        SCOPED_TRACE(repeated);
        auto const text = object_with(repeated);
        EXPECT_EQ(json::parse_ordered_request_json(text, json::DuplicateKeys::Refuse).error(),
            fmt::format("duplicate field `{}`", repeated));
        auto const kept = json::parse_ordered_request_json(text, json::DuplicateKeys::LastWins);
        ASSERT_TRUE(kept) << kept.error();
        ASSERT_EQ(kept->size(), 5'000u);
        EXPECT_EQ(kept->at(repeated), "again");
        // The member keeps the place it was first given.
        auto const place = std::stoi(std::string(repeated).substr(1));
        auto const& members = kept->get_ref<nlohmann::ordered_json::object_t const&>();
        EXPECT_EQ((members.begin() + place)->first, repeated);
    }
    EXPECT_EQ(json::parse_ordered_request_json(object_with("k5000"), json::DuplicateKeys::Refuse)->size(), 5'001u);
}

// A writer asks, before it writes a document, whether the application's own reader would take it back: the check
// gives that reader's verdict and error in both forms, builds nothing and charges nothing. The order-keeping form
// indexes the members of a large object, which the check counts too: such a document may pass the generic form
// and not the ordered one.
TEST(RequestDocuments, ACheckGivesTheReadersVerdictWithoutBuildingAnything)
{
    DocumentBudgetLimit const budget(32 * MEBIBYTE);
    // `count` objects of forty members each.
    auto const objects = [](std::size_t count) {
        std::string object = "{";
        for (int member = 0; member < 40; ++member)
            object += fmt::format(R"({}"k{}":{})", member > 0 ? "," : "", member, member);
        return array_of(object + "}", count);
    };
    struct Case {
        char const* name;
        std::string text;
    };
    std::vector<Case> const cases = {
        { "large objects well within the rule", objects(100) },
        { "large objects within it only in the generic form", objects(7'000) },
        { "nesting past the limit", std::string(200, '[') + std::string(200, ']') },
        { "a number beyond a double", "[1e400]" },
        { "text that is not JSON", "[1,]" },
    };
    bool only_ordered_refused = false;
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        NotedMemory memory;
        RequestMemoryScope scope(&memory);
        auto const generic = json::check_request_json(entry.text, json::DuplicateKeys::LastWins);
        auto const ordered = json::check_ordered_request_json(entry.text, json::DuplicateKeys::LastWins);
        EXPECT_TRUE(memory.asked.empty());
        auto const parsed = json::parse_request_json(entry.text, json::DuplicateKeys::LastWins);
        auto const parsed_ordered = json::parse_ordered_request_json(entry.text, json::DuplicateKeys::LastWins);
        EXPECT_EQ(generic.has_value(), parsed.has_value());
        EXPECT_EQ(ordered.has_value(), parsed_ordered.has_value());
        if (!generic && !parsed) {
            EXPECT_EQ(generic.error(), parsed.error());
        }
        if (!ordered && !parsed_ordered) {
            EXPECT_EQ(ordered.error(), parsed_ordered.error());
        }
        only_ordered_refused = only_ordered_refused || (generic && !ordered);
    }
    EXPECT_TRUE(only_ordered_refused) << "no case tells the two forms apart";
}
