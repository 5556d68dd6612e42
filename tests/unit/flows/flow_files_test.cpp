/*
 * Checks how flow files are listed, loaded, saved, edited and deleted across two folders, the
 * user's own and the one shipped with the app, where a user's file hides a shipped file of the
 * same id. A test writes files into the fixture's folders, calls one operation and then compares
 * both the answer and what is left on disk. The two plain suites fix the id rule and the sorted
 * text form that later tests rely on when they compare saved files. The trust file and the store
 * manifest are further inputs: together they decide which store covers a flow may show, and saving
 * and deleting keep the trust file in step with the flow files.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "flows/flow_file_reads.h"
#include "flows/flow_files.h"
#include "flows/flow_trust.h"
#include "json/strict_json.h"
#include "support/flow_folders_fixture.h"
#include "support/unreadable_file.h"

using namespace zolta;
using namespace zolta::flows;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

class FlowFilesTest : public FlowFoldersFixture {
protected:
    // Keeps the order of the listing, so comparing the result with a fixed vector checks the
    // sorting as well as which flows are present.
    std::vector<std::string> listed_ids()
    {
        std::vector<std::string> ids;
        auto const listing = list_flow_files(folders).value();
        for (auto const& summary : listing.flows)
            ids.push_back(summary.id);
        return ids;
    }

    // Lists the folders afresh on every call, so a test can change a file and ask again. The
    // summary is returned as a copy because the listing it is found in ends with the call; nullopt
    // means that the flow was left out.
    std::optional<FlowFileSummary> listed(std::string const& id)
    {
        auto listing = list_flow_files(folders).value();
        for (auto& summary : listing.flows) {
            if (summary.id == id)
                return summary;
        }
        return std::nullopt;
    }

    // Approves the file as it stands now: the hash is taken from the disk, so the file has to be
    // written first. A failed ASSERT returns from this helper alone and the calling test runs on,
    // with its own checks then failing as well.
    void approve(std::string const& id)
    {
        auto hash = flow_trust::hash_of_flow_file(folders.user_flows_dir, id);
        ASSERT_TRUE(hash) << hash.error();
        auto approved = flow_trust::approve(folders.flow_trust_path, folders.user_flows_dir, id, *hash);
        ASSERT_TRUE(approved) << approved.error();
    }
};

}

TEST(FlowIdRule, AllowsOnlyAsciiLettersDigitsUnderscoreAndHyphen)
{
    // The empty id passes, because the rule looks at characters and not at length. Callers
    // therefore have to cope with it: loading it looks for ".json".
    for (auto id : { "", "a", "Flow_1-x", "0123456789", "ABC-def_GHI" })
        EXPECT_TRUE(is_valid_flow_id(id)) << id;
    // The last byte of "flow\xC3" starts a UTF-8 sequence that never ends, and "ä" is a complete
    // one; both are refused, since any byte outside ASCII is.
    for (auto id : { ".", "..", "a.b", "a/b", "../x", "a\\b", "a b", "a\tb", "ä", "flow\xC3", "~x", "x:y" })
        EXPECT_FALSE(is_valid_flow_id(id)) << id;
    // The length is passed explicitly because a plain literal would end at the NUL, leaving "a",
    // which is a valid id.
    EXPECT_FALSE(is_valid_flow_id(std::string_view("a\0b", 3)));
}

TEST(FlowDocumentText, WritesSortedKeysAtEveryDepthPrettyAndWithoutFinalNewline)
{
    auto document = parse_flow_document(R"({"z": 1, "a": {"y": [true, null, {"b": "x", "A": 2}], "b": {}}, "m": []})");
    ASSERT_TRUE(document) << document.error();
    // The document keeps the text's order; the file written from it has its keys sorted.
    EXPECT_EQ(json::dump_json(*document), R"({"z":1,"a":{"y":[true,null,{"b":"x","A":2}],"b":{}},"m":[]})");
    // Sorting reaches objects inside arrays, here "A" before "b", while the array elements keep
    // their places. Empty objects and arrays stay on one line as {} and [], and the text ends at
    // the closing brace.
    EXPECT_EQ(flow_document_text(*document), "{\n"
                                             "  \"a\": {\n"
                                             "    \"b\": {},\n"
                                             "    \"y\": [\n"
                                             "      true,\n"
                                             "      null,\n"
                                             "      {\n"
                                             "        \"A\": 2,\n"
                                             "        \"b\": \"x\"\n"
                                             "      }\n"
                                             "    ]\n"
                                             "  },\n"
                                             "  \"m\": [],\n"
                                             "  \"z\": 1\n"
                                             "}");
}

TEST(FlowDocumentText, KeepsIntegersAndWritesOtherNumbersAsShortestDoubles)
{
    struct Case {
        char const* input;
        char const* written;
    };
    // The first two rows are the lowest signed and the highest unsigned 64-bit integers, so both
    // ends of the integer range survive. An exponent or a fraction makes a number a double even
    // when it is whole: "1e2" is written as 100.0, which still reads back as a double. Exponents
    // lose their plus sign, as in "1E+21" to 1e21, and small values move to exponent form, as in
    // 0.00000015 to 1.5e-7.
    for (auto const& [input, written] : std::vector<Case> {
             { "-9223372036854775808", "-9223372036854775808" },
             { "18446744073709551615", "18446744073709551615" },
             { "1e2", "100.0" },
             { "1.0", "1.0" },
             { "0.1", "0.1" },
             { "-0.0", "-0.0" },
             { "1.5e-7", "1.5e-7" },
             { "0.00000015", "1.5e-7" },
             { "1E+21", "1e21" },
             { "1e21", "1e21" },
             { "2.5e-100", "2.5e-100" },
         }) {
        auto parsed = parse_flow_document(input);
        ASSERT_TRUE(parsed) << input << ": " << parsed.error();
        EXPECT_EQ(flow_document_text(*parsed), written) << input;
    }
    // Past 64 bits an integer is held as a double, and written as one that reads back to the same value.
    auto const huge = flow_document_text(*parse_flow_document("18446744073709551616"));
    // Which of the two forms is used is left open; a point or an exponent is enough to show that
    // the number was written as a double.
    EXPECT_NE(huge.find_first_of(".e"), std::string::npos) << huge;
    auto reread = parse_flow_document(huge);
    ASSERT_TRUE(reread && reread->is_number_float()) << huge;
    // Exact comparison is sound here because the number is 2 to the power of 64, which a double
    // holds without rounding.
    EXPECT_EQ(reread->get<double>(), 18446744073709551616.0);
    // Only the quotation mark, the backslash and control characters are escaped; other text stays UTF-8.
    EXPECT_EQ(flow_document_text(Json("\"\\\n\x01/é✓")), "\"\\\"\\\\\\n\\u0001/é✓\"");
    // Keys are ordered by their bytes, so upper case comes before lower case and non-ASCII last; a key given twice
    // keeps its later value.
    EXPECT_EQ(flow_document_text(*parse_flow_document(R"({"é": 1, "b": 2, "B": 3, "é": 4})")),
        "{\n  \"B\": 3,\n  \"b\": 2,\n  \"é\": 4\n}");
}

TEST_F(FlowFilesTest, ListingShowsStarterFlowsShadowedByTheUsersCopiesSortedById)
{
    // Of the three shipped files, "not-a-starter" must not show up in the listing, although
    // loading by id would find it. "chatgpt-ask" exists in both folders and must appear once, with
    // the user's title and path.
    write_text(bundled_file("chatgpt-ask"), R"({"title": "built-in ask"})");
    write_text(bundled_file("gemini-ask"), R"({"title": "built-in gemini"})");
    write_text(bundled_file("not-a-starter"), R"({"title": "hidden"})");
    write_text(user_file("chatgpt-ask"), R"({"title": "mine"})");
    write_text(user_file("Zeta"), "{}");
    write_text(user_file("alpha"), "{}");

    // Sorting goes by bytes, which puts "Zeta" before "alpha", and the user's and the shipped
    // flows are merged into one order instead of being listed folder by folder.
    EXPECT_EQ(listed_ids(), (std::vector<std::string> { "Zeta", "alpha", "chatgpt-ask", "gemini-ask" }));
    auto mine = listed("chatgpt-ask");
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->title, "mine");
    EXPECT_EQ(mine->file_path, path_text(user_file("chatgpt-ask")));
    EXPECT_EQ(listed("gemini-ask")->file_path, path_text(bundled_file("gemini-ask")));

    // Without a shipped folder the listing still works. "gemini-ask" disappears with it, while
    // "chatgpt-ask" stays because the user has a copy.
    folders.bundled_flows_dir.reset();
    EXPECT_EQ(listed_ids(), (std::vector<std::string> { "Zeta", "alpha", "chatgpt-ask" }));
}

TEST_F(FlowFilesTest, ListingLeavesOutFilesThatAreNotReadableFlows)
{
    // The entries fail in different ways. Some have an unfit name: a leading dot, an upper-case
    // extension, a further suffix, no extension, nothing before the extension, or a byte that is
    // not UTF-8. Others have a good name but unfit contents: JSON that is cut off, or text that is
    // not UTF-8. The last is a folder named like a flow file. One such entry must not cost the
    // user the rest of the listing, so "good" remains.
    write_text(user_file("good"), "{}");
    write_text(folders.user_flows_dir / ".hidden.json", "{}");
    write_text(folders.user_flows_dir / "upper.JSON", "{}");
    write_text(folders.user_flows_dir / "suffix.json.bak", "{}");
    write_text(folders.user_flows_dir / "noext", "{}");
    write_text(folders.user_flows_dir / ".json", "{}");
    write_text(user_file("broken"), "{\"title\": ");
    write_text(user_file("latin1"), "{\"title\": \"caf\xE9\"}");
    write_text(folders.user_flows_dir / "bad\xFFname.json", "{}");
    fs::create_directories(user_file("folder"));
    EXPECT_EQ(listed_ids(), std::vector<std::string> { "good" });

    // A folder that cannot be listed gives nothing, not an error.
    folders.user_flows_dir = temp / "missing";
    EXPECT_TRUE(list_flow_files(folders).value().flows.empty());
}

TEST_F(FlowFilesTest, SummaryTakesTitleDescriptionTagsAndInputs)
{
    // Wrong types are dropped member by member instead of rejecting the file: the numeric
    // description counts as absent, and the tags keep "a" and "b" but lose 1 and null. The "id"
    // inside the document plays no part, since the flow is listed as "full", after its file name.
    write_text(user_file("full"), R"({
        "id": "ignored", "title": "T", "description": 5, "tags": ["a", 1, "b", null],
        "inputs": [{"name": "prompt", "type": "text", "required": true, "default": "hi", "options": [1, "x"]},
                   {"name": "n", "label": "Count", "description": null}],
        "nodes": []})");
    // Valid JSON that is no object is still listed, with an empty summary. Listing is thus more
    // lenient than editing metadata, which refuses such a file.
    write_text(user_file("array"), "[1, 2]");

    auto full = listed("full");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->title, "T");
    EXPECT_EQ(full->description, std::nullopt);
    EXPECT_EQ(full->tags, (std::vector<std::string> { "a", "b" }));
    ASSERT_EQ(full->inputs.size(), 2u);
    EXPECT_EQ(full->inputs[0].type_name, "text");
    EXPECT_TRUE(full->inputs[0].required);
    // Defaults and options stay JSON values, so a number among the options is not turned into
    // text.
    EXPECT_EQ(full->inputs[0].default_value, Json("hi"));
    EXPECT_EQ(full->inputs[0].options, (std::vector<Json> { 1, "x" }));
    // The second input names no type, and "string" is filled in for it.
    EXPECT_EQ(full->inputs[1].type_name, "string");
    EXPECT_EQ(full->inputs[1].label, "Count");
    EXPECT_GT(full->modified_at, 0);

    auto array = listed("array");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->title, std::nullopt);
    EXPECT_TRUE(array->tags.empty());
    EXPECT_TRUE(array->inputs.empty());
    EXPECT_EQ(array->cover_image, std::nullopt);
}

TEST_F(FlowFilesTest, OneUnreadableInputEmptiesThatFlowsInputs)
{
    // Inputs are taken whole or not at all. In the first row the entry "a" is fine, yet the
    // nameless second entry empties the list, so a reader never sees a partial form. The second
    // row shows that "type" and "typeName" may not stand together, even with equal values.
    for (auto const* inputs : {
             R"([{"name": "a"}, {"label": "no name"}])",
             R"([{"name": "a"}, {"name": "b", "type": "text", "typeName": "text"}])",
             R"([{"name": "a", "required": "yes"}])",
             R"([{"name": "a"}, 3])",
             // A key given twice in one entry, or anywhere inside one, as any record read from text.
             R"([{"name": "a", "name": "b"}])",
             R"([{"name": "a"}, {"name": "b", "label": "B", "required": true, "label": "C"}])",
             R"([{"name": "a", "default": {"x": 1, "x": 2}}])",
             R"([{"name": "a", "type": "text", "type": "number"}])",
         }) {
        // The std::string wrapper is needed because two character pointers cannot be added. The
        // title is there to show that bad inputs do not take the flow itself out of the listing.
        write_text(user_file("f"), std::string(R"({"title": "kept", "inputs": )") + inputs + "}");
        auto summary = listed("f");
        ASSERT_TRUE(summary) << inputs;
        EXPECT_TRUE(summary->inputs.empty()) << inputs;
        EXPECT_EQ(summary->title, "kept") << inputs;
    }
}

// A flow document is a generic document: a key given twice outside the inputs keeps its later value, and so does
// the inputs member itself given twice.
TEST_F(FlowFilesTest, KeysGivenTwiceOutsideAnInputEntryKeepTheirLaterValue)
{
    // The first "inputs" holds an entry with a doubled "name", which would empty the list if it
    // counted. The later "inputs" replaces it before entries are examined, so one input named "q"
    // is left.
    write_text(user_file("f"), R"({"title": "first", "title": "kept", "nodes": [{"a": 1, "a": 2}],
        "inputs": [{"name": "a", "name": "b"}], "inputs": [{"name": "q", "type": "text"}]})");
    auto summary = listed("f");
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->title, "kept");
    ASSERT_EQ(summary->inputs.size(), 1u);
    EXPECT_EQ(summary->inputs[0].name, "q");
    EXPECT_EQ(summary->inputs[0].type_name, "text");
}

TEST_F(FlowFilesTest, CoverRule)
{
    // Three sources of a cover compete here. An address in the flow is used as it is. The value
    // "zolta:cover" asks for the captured picture in the covers folder and falls back to the store
    // folder. An empty or absent value goes to the store folder directly. The store folder is open
    // to flows without a trust entry and to flows that the manifest names.
    auto const store_covers = folders.covers_dir / "store";
    write_text(folders.covers_dir / "captured.jpg", "jpg");
    write_text(store_covers / "stored.png", "png");
    write_text(store_covers / "stored.jpg", "jpg");
    write_text(store_covers / "trusted.webp", "webp");
    write_text(store_covers / "trusted-store.gif", "gif");
    write_text(store_covers / "no-capture.png", "png");
    write_text(store_covers / "lost-capture.png", "png");
    // "trusted" and "trusted-store" have the same contents and the same trust mark; this manifest
    // entry is the one thing that lets the second show its store cover.
    write_text(folders.store_manifest_path,
        R"({"trusted-store": {"flow_id": "trusted-store", "version": "1", "installed_at": 1, "source_hash": "h"}})");

    write_text(user_file("explicit"), R"({"cover_image": "https://example.test/c.png"})");
    write_text(user_file("captured"), R"({"cover_image": "zolta:cover"})");
    write_text(user_file("no-capture"), R"({"cover_image": "zolta:cover"})");
    write_text(user_file("lost-capture"), R"({"cover_image": "zolta:cover"})");
    write_text(user_file("stored"), R"({"cover_image": ""})");
    write_text(user_file("trusted"), "{}");
    write_text(user_file("trusted-store"), "{}");
    // Flows the user keeps trust entries for.
    ASSERT_TRUE(flow_trust::mark_untrusted(folders.flow_trust_path, folders.user_flows_dir, "trusted", "import"));
    ASSERT_TRUE(flow_trust::mark_untrusted(folders.flow_trust_path, folders.user_flows_dir, "trusted-store", "import"));
    ASSERT_TRUE(flow_trust::mark_untrusted(folders.flow_trust_path, folders.user_flows_dir, "lost-capture", "import"));

    // cover_auto and the picture are separate answers. "lost-capture" asks for a captured cover,
    // has none, and may not borrow from the store, so it has no image but still reports cover_auto
    // as true. "trusted" never asked for one and reports false.
    struct Expected {
        char const* id;
        std::optional<std::string> cover_image;
        bool cover_auto;
        bool has_version;
    };
    for (auto const& expected : std::vector<Expected> {
             { "explicit", "https://example.test/c.png", false, false },
             { "captured", path_text(folders.covers_dir / "captured.jpg"), true, true },
             // The jpg of the store cover comes before its png.
             { "stored", path_text(store_covers / "stored.jpg"), true, true },
             { "no-capture", path_text(store_covers / "no-capture.png"), true, true },
             // A flow with a trust entry that is not from the store never borrows a store cover.
             { "trusted", std::nullopt, false, false },
             { "lost-capture", std::nullopt, true, false },
             { "trusted-store", path_text(store_covers / "trusted-store.gif"), true, true },
         }) {
        auto summary = listed(expected.id);
        ASSERT_TRUE(summary) << expected.id;
        EXPECT_EQ(summary->cover_image, expected.cover_image) << expected.id;
        EXPECT_EQ(summary->cover_auto, expected.cover_auto) << expected.id;
        // The version is checked for being present, not for its number: it is above zero exactly
        // where a picture file was found, and an outside address has none.
        EXPECT_EQ(summary->cover_version > 0, expected.has_version) << expected.id;
    }
}

// A trust file that cannot be read, however often it is read again, takes no flow out of the listing: the trust
// file only decides which store covers a flow may borrow, and while it is unknown which flows the user keeps
// entries for, each is shown as one that has an entry.
TEST_F(FlowFilesTest, AnUnreadableTrustFileLeavesEveryFlowListed)
{
    // Both user flows have a store cover on disk, but the manifest names just "from-store". With
    // the trust file unreadable, "mine" is treated as a flow with an entry and loses its cover,
    // while "from-store" keeps its own through the manifest.
    auto const store_covers = folders.covers_dir / "store";
    write_text(store_covers / "mine.png", "png");
    write_text(store_covers / "from-store.png", "png");
    write_text(folders.store_manifest_path,
        R"({"from-store": {"flow_id": "from-store", "version": "1", "installed_at": 1, "source_hash": "h"}})");
    write_text(user_file("mine"), R"({"title": "Mine"})");
    write_text(user_file("from-store"), "{}");
    write_text(bundled_file("chatgpt-ask"), R"({"title": "Ask"})");

    struct Expected {
        char const* id;
        std::optional<std::string> cover_image;
    };
    // The rows stand in id order because the loop below compares them with the listing by
    // position.
    std::vector<Expected> const expected = {
        { "chatgpt-ask", std::nullopt },
        { "from-store", path_text(store_covers / "from-store.png") },
        { "mine", std::nullopt },
    };
    for (auto const& cause : unreadable_file_causes()) {
        SCOPED_TRACE(cause.name);
        cause.make(folders.flow_trust_path);
        auto listing = list_flow_files(folders);
        ASSERT_TRUE(listing) << listing.error();
        // Has to stop the test on a mismatch, since the loop indexes the listing with the
        // positions of the expected rows.
        ASSERT_EQ(listing->flows.size(), expected.size());
        for (std::size_t index = 0; index < expected.size(); ++index) {
            EXPECT_EQ(listing->flows[index].id, expected[index].id);
            EXPECT_EQ(listing->flows[index].cover_image, expected[index].cover_image) << expected[index].id;
        }
        // The listing says which file it could not read: the trust file, not a flows folder.
        ASSERT_TRUE(listing->trust_unreadable);
        // Checks the message up to the colon, because the reason that follows differs from cause
        // to cause.
        auto const named = "Không đọc được sổ tin cậy " + quoted_path(folders.flow_trust_path) + ": ";
        EXPECT_TRUE(listing->trust_unreadable->starts_with(named)) << *listing->trust_unreadable;
        // remove_all also clears a folder, so whatever a cause put at this path is gone before the
        // next one, and after the last round there is no trust file at all.
        fs::remove_all(folders.flow_trust_path);
    }
    // With no trust file, no flow has an entry, and each may borrow the store cover of its id.
    EXPECT_FALSE(list_flow_files(folders).value().trust_unreadable);
    EXPECT_EQ(listed("mine")->cover_image, path_text(store_covers / "mine.png"));
}

TEST_F(FlowFilesTest, ABrokenStoreManifestCountsAsEmpty)
{
    // Not JSON, and JSON whose entry the store cannot read: the store installed nothing by either.
    for (char const* manifest : { "{not json", R"({"f": {"version": "1"}})" }) {
        write_text(folders.store_manifest_path, manifest);
        write_text(folders.covers_dir / "store" / "f.png", "png");
        write_text(user_file("f"), "{}");
        // The trust entry is what makes the manifest matter. Without it the flow could borrow the
        // store cover by its id alone, and the test would say nothing about the manifest.
        ASSERT_TRUE(flow_trust::mark_untrusted(folders.flow_trust_path, folders.user_flows_dir, "f", "rest"));
        testing::internal::CaptureStderr();
        auto summary = listed("f");
        // The captured text is fetched before the ASSERT, because a failing ASSERT leaves the test
        // at once and would leave the capture running.
        auto const diagnostics = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(summary) << manifest;
        EXPECT_EQ(summary->cover_image, std::nullopt) << manifest;
        EXPECT_NE(diagnostics.find("store: manifest " + quoted_path(folders.store_manifest_path)
                      + " corrupt, treating as empty: "),
            std::string::npos)
            << manifest << ": " << diagnostics;
    }
}

TEST_F(FlowFilesTest, LoadingReadsTheUsersFileFirstThenTheBuiltInOne)
{
    // The two documents differ in "from", so the answer shows which folder was read. The expected
    // text has no spaces: loading answers compact JSON, not the bytes of the file.
    write_text(bundled_file("both"), R"({"from": "built-in"})");
    write_text(user_file("both"), R"({"from": "user", "x": 1})");
    write_text(bundled_file("extra"), "[1, \"two\"]");
    EXPECT_EQ(*load_flow_file(folders, "both").value(), R"({"from":"user","x":1})");
    // Any built-in file counts, starter flow or not, and any kind of JSON value is answered.
    EXPECT_EQ(*load_flow_file(folders, "extra").value(), R"([1,"two"])");

    // A well-formed id without a file is reported by its file name. The empty id gets the same
    // answer as any missing flow, while an id with a slash is refused by the character rule.
    EXPECT_EQ(load_flow_file(folders, "missing").error(), "Flow file not found: missing.json");
    EXPECT_EQ(load_flow_file(folders, "").error(), "Flow file not found: .json");
    EXPECT_EQ(load_flow_file(folders, "../flows/both").error(),
        "Invalid flow ID: only alphanumeric, underscore, and hyphen are allowed");
    write_text(user_file("broken"), "{");
    EXPECT_TRUE(load_flow_file(folders, "broken").error().starts_with("Failed to parse flow JSON: ")) << load_flow_file(folders, "broken").error();
    // Bytes that are not UTF-8 are reported as a failure to read, not to parse, so the two
    // messages tell a damaged encoding from damaged JSON.
    write_text(user_file("latin1"), "\"caf\xE9\"");
    EXPECT_TRUE(load_flow_file(folders, "latin1").error().starts_with("Failed to read flow file: "));
}

TEST_F(FlowFilesTest, SavingWritesTheDocumentUnderItsIdInSortedForm)
{
    // An ordered document is used on purpose. The plain JSON type sorts its keys by itself, which
    // would hide whether saving does the sorting.
    auto document = OrderedJson::parse(R"({"title": "T", "id": "my-flow", "nodes": [{"type": "click", "id": "n1"}], "n": 1.5})");
    auto saved = save_flow_file(folders, document);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, path_text(user_file("my-flow")));
    EXPECT_EQ(read_text(user_file("my-flow")), flow_document_text(document));
    EXPECT_EQ(*load_flow_file(folders, "my-flow").value(), R"({"id":"my-flow","n":1.5,"nodes":[{"id":"n1","type":"click"}],"title":"T"})");
    auto const text = read_text(user_file("my-flow"));
    // The closing quotation mark is part of each search, so "n" matches neither "nodes" nor "n1".
    // The step has an "id" too, but find returns the first one, which is that of the document.
    EXPECT_LT(text.find("\"id\""), text.find("\"n\""));
    EXPECT_LT(text.find("\"n\""), text.find("\"nodes\""));
    EXPECT_LT(text.find("\"nodes\""), text.find("\"title\""));

    // A file written elsewhere is loaded in its own order: a step's settings are shown as their author wrote them.
    write_text(user_file("by-hand"), R"({"title": "T", "id": "by-hand", "nodes": [{"type": "click", "selector": "a", "delay": 1}]})");
    EXPECT_EQ(*load_flow_file(folders, "by-hand").value(),
        R"({"title":"T","id":"by-hand","nodes":[{"type":"click","selector":"a","delay":1}]})");

    // Saving a built-in flow's id creates the user's copy and leaves the built-in file alone.
    write_text(bundled_file("chatgpt-ask"), "{\"id\":\"chatgpt-ask\"}");
    // The listing, loading and editing of this id now go to the user's copy; the shipped file is
    // compared byte for byte to show that it was not rewritten.
    ASSERT_TRUE(save_flow_file(folders, OrderedJson { { "id", "chatgpt-ask" }, { "title", "mine" } }));
    EXPECT_EQ(read_text(bundled_file("chatgpt-ask")), "{\"id\":\"chatgpt-ask\"}");
    EXPECT_EQ(loaded("chatgpt-ask")->at("title"), "mine");
}

TEST_F(FlowFilesTest, SavingRefusesDocumentsWithoutAUsableId)
{
    struct Case {
        Json document;
        char const* message;
    };
    // An id of the wrong type and a root that is no object get the same message as a missing id.
    // The character rule is applied after that, to ids that are strings.
    for (auto const& [document, message] : std::vector<Case> {
             { Json { { "id", 5 } }, "Flow JSON must have an 'id' field" },
             { Json { { "title", "x" } }, "Flow JSON must have an 'id' field" },
             { Json::array({ "id" }), "Flow JSON must have an 'id' field" },
             { Json { { "id", "../escape" } }, "Invalid flow ID: only alphanumeric, underscore, and hyphen are allowed" },
             { Json { { "id", "a/b" } }, "Invalid flow ID: only alphanumeric, underscore, and hyphen are allowed" },
         }) {
        EXPECT_EQ(save_flow_file(folders, document).error(), message) << document.dump();
    }
    // Looks beside the flows folder, where "../escape" would have landed had the id been joined to
    // the path unchecked.
    EXPECT_FALSE(exists(folders.user_flows_dir.parent_path() / "escape.json"));
    EXPECT_TRUE(fs::is_empty(folders.user_flows_dir));

    // Saving does not create the flows folder. When it is gone the write fails, and the error is
    // passed on.
    folders.user_flows_dir = temp / "gone";
    EXPECT_TRUE(save_flow_file(folders, Json { { "id", "x" } }).error().starts_with("Failed to write flow file: "));
}

TEST_F(FlowFilesTest, SavesKeepAnApprovedFlowApproved)
{
    // An approval is bound to the hash of the file, and a save changes the bytes. Unless saving
    // renews the hash in the trust file, the user's own edit would show the flow as modified since
    // its approval.
    write_text(user_file("f"), R"({"id": "f"})");
    approve("f");
    ASSERT_TRUE(save_flow_file(folders, Json { { "id", "f" }, { "title", "edited" } }));
    auto views = flow_trust::trust_views(folders.flow_trust_path, folders.user_flows_dir).value();
    // Stops the test if the entry is gone, so the two lookups below read one that exists.
    ASSERT_TRUE(views.contains("f"));
    EXPECT_EQ(views["f"].state, "approved");
    EXPECT_FALSE(views["f"].modified);

    // Metadata edits take a different call but write the same file, so they have to carry the
    // approval along too.
    ASSERT_TRUE(save_flow_meta(folders, "f", { .title = "meta edit", .description = std::nullopt, .tags = {}, .cover_image = std::nullopt }));
    views = flow_trust::trust_views(folders.flow_trust_path, folders.user_flows_dir).value();
    EXPECT_FALSE(views["f"].modified);
}

TEST_F(FlowFilesTest, MetadataEditsSetOrRemoveKeysAndKeepTheRest)
{
    write_text(user_file("f"), R"({"id": "f", "title": "old", "description": "d", "cover_image": "c", "tags": ["x"], "nodes": [1]})");
    // nullopt removes a key, whereas an empty string is a value and is written: "title" disappears
    // and "description" becomes "". Members that the update does not cover, here "id" and "nodes",
    // come through unchanged.
    ASSERT_TRUE(save_flow_meta(folders, "f", { .title = std::nullopt, .description = "", .tags = { "a", "b" }, .cover_image = "zolta:cover" }));
    EXPECT_EQ(*load_flow_file(folders, "f").value(),
        R"({"cover_image":"zolta:cover","description":"","id":"f","nodes":[1],"tags":["a","b"]})");

    // Tags are the exception to removal: an empty list is written as [] instead of dropping the
    // key. The title keeps its surrounding spaces.
    ASSERT_TRUE(save_flow_meta(folders, "f", { .title = "  spaced  ", .description = std::nullopt, .tags = {}, .cover_image = std::nullopt }));
    EXPECT_EQ(*load_flow_file(folders, "f").value(), R"({"id":"f","nodes":[1],"tags":[],"title":"  spaced  "})");
}

TEST_F(FlowFilesTest, MetadataEditOfABuiltInFlowCreatesTheUsersCopy)
{
    write_text(bundled_file("not-a-starter"), R"({"id": "not-a-starter", "nodes": ["kept"]})");
    // The copy has to hold the whole document, not just the edited members, because it hides the
    // shipped file from now on; "nodes" proves that it was carried over. The shipped flow need not
    // be a starter flow.
    ASSERT_TRUE(save_flow_meta(folders, "not-a-starter", { .title = "New", .description = std::nullopt, .tags = { "t" }, .cover_image = std::nullopt }));
    EXPECT_EQ(read_text(bundled_file("not-a-starter")), R"({"id": "not-a-starter", "nodes": ["kept"]})");
    EXPECT_EQ(*load_flow_file(folders, "not-a-starter").value(), R"({"id":"not-a-starter","nodes":["kept"],"tags":["t"],"title":"New"})");
}

TEST_F(FlowFilesTest, MetadataEditFailures)
{
    write_text(user_file("array"), "[]");
    write_text(user_file("broken"), "{");
    write_text(user_file("latin1"), "\"\xE9\"");
    // An update with nothing set is still a real edit, since it would remove keys and write empty
    // tags. The failures below therefore come from the id or the file and not from the update.
    FlowMetaUpdate const update { .title = std::nullopt, .description = std::nullopt, .tags = {}, .cover_image = std::nullopt };
    EXPECT_EQ(save_flow_meta(folders, "a.b", update).error(), "Invalid flow ID");
    EXPECT_EQ(save_flow_meta(folders, "missing", update).error(), "Flow not found: missing");
    EXPECT_EQ(save_flow_meta(folders, "array", update).error(), "Flow JSON is not an object");
    EXPECT_TRUE(save_flow_meta(folders, "broken", update).error().starts_with("Parse error: "));
    EXPECT_TRUE(save_flow_meta(folders, "latin1", update).error().starts_with("Read error: "));
    // A refused edit leaves the file as it was.
    EXPECT_EQ(read_text(user_file("array")), "[]");
}

TEST_F(FlowFilesTest, DeletingRemovesTheUsersCopyAndRevealsTheBuiltInOne)
{
    write_text(bundled_file("chatgpt-ask"), R"({"from": "built-in"})");
    write_text(user_file("chatgpt-ask"), R"({"from": "user"})");
    // Gives the user's copy a trust entry, so that the test can see whether deleting clears it.
    ASSERT_TRUE(flow_trust::mark_untrusted(folders.flow_trust_path, folders.user_flows_dir, "chatgpt-ask", "import"));

    auto deleted = delete_flow_file(folders, "chatgpt-ask");
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(*deleted, (DeleteFlowResult { .deleted = true, .reverted_to_bundled = true }));
    EXPECT_EQ(json::to_json_text(*deleted), R"({"deleted":true,"revertedToBundled":true})");
    EXPECT_FALSE(exists(user_file("chatgpt-ask")));
    // The entry has to go with the file. Trust is looked up by id, so a leftover would apply to
    // whatever flow bears this id next.
    EXPECT_FALSE(flow_trust::read_trust(folders.flow_trust_path).value().flows.contains("chatgpt-ask"));
    EXPECT_EQ(*load_flow_file(folders, "chatgpt-ask").value(), R"({"from":"built-in"})");
    EXPECT_EQ(listed("chatgpt-ask")->file_path, path_text(bundled_file("chatgpt-ask")));

    // The user's copy is gone by now and just the shipped file answers to the id. The second call
    // is refused with a message of its own, different from the one for an unknown flow.
    EXPECT_EQ(delete_flow_file(folders, "chatgpt-ask").error(), "'chatgpt-ask' là flow đi kèm app, không xoá được.");
    EXPECT_EQ(read_text(bundled_file("chatgpt-ask")), R"({"from": "built-in"})");
}

TEST_F(FlowFilesTest, DeletingAStoreFlowLeavesTheManifestAlone)
{
    // The manifest names the flow that is deleted. Its text is compared unchanged afterwards:
    // deleting clears the trust file but does not edit the store's records.
    write_text(folders.store_manifest_path, R"({"shop": {}})");
    write_text(user_file("shop"), "{}");
    auto deleted = delete_flow_file(folders, "shop");
    ASSERT_TRUE(deleted) << deleted.error();
    // No shipped file has this id, so nothing takes the place of the deleted flow.
    EXPECT_FALSE(deleted->reverted_to_bundled);
    EXPECT_EQ(read_text(folders.store_manifest_path), R"({"shop": {}})");

    EXPECT_EQ(delete_flow_file(folders, "shop").error(), "Không tìm thấy flow 'shop'.");
    EXPECT_EQ(delete_flow_file(folders, "../data/flows/shop").error(),
        "Flow ID không hợp lệ: chỉ cho chữ, số, gạch dưới và gạch ngang");
    // A folder under a flow's name is never removed as if it were the flow.
    fs::create_directories(user_file("dir") / "inside");
    // The name is taken, so the answer is a failed removal and not an unknown flow. The nested
    // folder would show if the contents had been cleared on the way.
    EXPECT_TRUE(delete_flow_file(folders, "dir").error().starts_with("Không xoá được file flow: "));
    EXPECT_TRUE(exists(user_file("dir") / "inside"));
}
