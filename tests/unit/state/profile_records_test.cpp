/*
 * Pins the JSON form of the profile, proxy, extension, fingerprint and open-browser records. The
 * tests parse text into a record, check the defaults it took, and compare the written text
 * character by character, which fixes key names, key order and the writing of absent values as
 * null. Tables of broken inputs go through expect_refusals with the exact error for each. Together
 * they show one reading rule: unknown keys are dropped, while missing required keys, repeated keys
 * and values of the wrong type refuse the record.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/record.h"
#include "state/profile_records.h"
#include "unit/json/golden.h"

using namespace zolta;
using record_tests::expect_refusals;
using record_tests::golden;
using record_tests::Refusal;

namespace {

// Sets all fourteen members, so a field left out of the reader or writer shows up in the golden
// comparison or the round trip. The second extension holds the other side of each choice: no store
// id, both flags false, no permissions, an empty version and a zero time. Designated initializers
// must follow the order in which the struct declares its members.
ProfileEntry full_profile()
{
    return {
        .id = "p1700000000000",
        .name = "Work",
        .profile_dir = "/home/user/profiles/p1700000000000",
        .proxy = "http://10.0.0.1:8080",
        .created_at = 1700000000000,
        .updated_at = 1700000005000,
        .fingerprint = ProfileFingerprint {
            .os = "windows",
            .timezone = "Asia/Bangkok",
            .screen_width = 1920,
            .screen_height = 1080,
            .latitude = 13.7563,
            .longitude = -100.5018,
            .locale = "en-US",
        },
        .headless_override = false,
        .browser_type = "cloak",
        .proxy_id = "proxy1700000000001",
        .remote_profile_id = "k1",
        .remote_api_url = "http://127.0.0.1:50325",
        .usage_notes = "Dùng cho ChatGPT",
        .extensions = {
            ProfileExtension {
                .key = "abcdefghijklmnopabcdefghijklmnop",
                .name = "Ext",
                .version = "1.2.3",
                .source = "store",
                .store_id = "abcdefghijklmnopabcdefghijklmnop",
                .enabled = true,
                .all_sites = true,
                .permissions = { "storage", "tabs" },
                .added_at = 1700000003000,
            },
            ProfileExtension {
                .key = "file-0123456789ab",
                .name = "Local",
                .version = "",
                .source = "file",
                .store_id = std::nullopt,
                .enabled = false,
                .all_sites = false,
                .permissions = {},
                .added_at = 0,
            },
        },
    };
}

// Holds just the four keys without a default: dropping profileDir or createdAt, for example, is
// refused below.
constexpr std::string_view MINIMAL_PROFILE = R"({"id":"p1","name":"A","profileDir":"/p/p1","createdAt":5})";

}

TEST(ProfileRecords, FullProfileMatchesGoldenFileAndRoundTrips)
{
    auto profile = full_profile();
    auto pretty = json::to_json_text(profile, json::JsonStyle::Pretty);
    EXPECT_EQ(pretty, golden("profile_entry_full.json"));

    // Reading the golden file, and not only the text just written, ties the reader to fixed text.
    // A mistake made the same way in writer and reader would cancel out in a plain round trip.
    auto from_file = json::parse_record<ProfileEntry>(golden("profile_entry_full.json"));
    ASSERT_TRUE(from_file) << from_file.error();
    EXPECT_EQ(*from_file, profile);

    auto compact = json::to_json_text(profile);
    EXPECT_EQ(compact.find('\n'), std::string::npos);
    EXPECT_EQ(json::parse_record<ProfileEntry>(compact).value(), profile);
}

TEST(ProfileRecords, MinimalProfileTakesDefaultsAndWritesAllFourteenKeys)
{
    auto profile = json::parse_record<ProfileEntry>(MINIMAL_PROFILE);
    ASSERT_TRUE(profile) << profile.error();
    // The literal pins the default itself and the next check ties it to default_browser_type(), so
    // changing the default in either place fails here.
    EXPECT_EQ(profile->browser_type, "adspower");
    EXPECT_EQ(profile->browser_type, default_browser_type());
    EXPECT_EQ(profile->updated_at, 0u);
    EXPECT_TRUE(profile->extensions.empty());
    // Absent values are written as null or as an empty list and never left out: four keys go in
    // and fourteen come out.
    EXPECT_EQ(json::to_json_text(*profile),
        R"({"id":"p1","name":"A","profileDir":"/p/p1","proxy":null,"createdAt":5,"updatedAt":0,"fingerprint":null,)"
        R"("headlessOverride":null,"browserType":"adspower","proxyId":null,"remoteProfileId":null,)"
        R"("remoteApiUrl":null,"usageNotes":null,"extensions":[]})");
}

// A default covers a missing key but not an explicit null, so browserType may be left out yet not
// be null. Numbers aren't converted either: createdAt refuses a negative integer, a fraction and a
// quoted number, each with its own error. The array in the last case is refused although its
// values stand in a plausible order, because a record is read from an object only.
TEST(ProfileRecords, RefusesBrokenProfiles)
{
    // The screenWidth of 4294967296 is 2^32, one more than a u32 can hold, so it must be refused
    // and not wrap to 0. In the nested duplicate cases the objects also lack required keys, such
    // as timezone beside the doubled os, yet the error is about the duplicate. A repeated key is
    // thus reported ahead of a missing one, even when both values are equal.
    Refusal const cases[] = {
        { R"({"id":"p1","name":"A","createdAt":5})", "missing field `profileDir`" },
        { R"({"id":"p1","name":"A","profileDir":"/p"})", "missing field `createdAt`" },
        // Only the camelCase keys count; snake_case ones are extra keys.
        { R"({"id":"p1","name":"A","profile_dir":"/p","created_at":5})", "missing field `profileDir`" },
        { R"({"id":"p1","name":"A","profileDir":"/p","createdAt":5,"browserType":null})",
            "invalid type: null, expected a string" },
        { R"({"id":"p1","name":"A","profileDir":"/p","createdAt":-5})", "invalid value: integer `-5`, expected u64" },
        { R"({"id":"p1","name":"A","profileDir":"/p","createdAt":5.5})",
            "invalid type: floating point `5.5`, expected u64" },
        { R"({"id":"p1","name":"A","profileDir":"/p","createdAt":"5"})", "invalid type: string \"5\", expected u64" },
        { R"({"id":"p1","name":"A","profileDir":"/p","createdAt":5,"headlessOverride":"yes"})",
            "invalid type: string \"yes\", expected a boolean" },
        { R"({"id":"p1","name":"A","profileDir":"/p","createdAt":5,"fingerprint":"x"})",
            "invalid type: string \"x\", expected struct ProfileFingerprint" },
        { R"({"id":"p1","name":"A","profileDir":"/p","createdAt":5,"fingerprint":{"os":"linux","timezone":"UTC",)"
          R"("screenWidth":1,"screenHeight":1,"latitude":0,"longitude":0}})",
            "missing field `locale`" },
        { R"({"id":"p1","name":"A","profileDir":"/p","createdAt":5,"fingerprint":{"os":"linux","timezone":"UTC",)"
          R"("screenWidth":4294967296,"screenHeight":1,"latitude":0,"longitude":0,"locale":"en-US"}})",
            "invalid value: integer `4294967296`, expected u32" },
        { R"({"id":"p1","name":"A","profileDir":"/p","createdAt":5,"extensions":[{"key":"k","name":"n",)"
          R"("version":"1","source":"file"}]})",
            "missing field `enabled`" },
        { R"({"id":"p1","name":"A","profileDir":"/p","createdAt":5,"extensions":{}})",
            "invalid type: map, expected a sequence" },
        { R"({"id":"p1","name":"A","profileDir":"/p","createdAt":5,"name":"A"})", "duplicate field `name`" },
        { R"({"id":"p1","name":"A","profileDir":"/p","createdAt":5,"fingerprint":{"os":"a","os":"a"}})",
            "duplicate field `os`" },
        { R"({"id":"p1","name":"A","profileDir":"/p","createdAt":5,"extensions":[{"key":"k","key":"k"}]})",
            "duplicate field `key`" },
        { R"(["p1","A","/p",5])", "invalid type: sequence, expected struct ProfileEntry" },
    };
    expect_refusals<ProfileEntry>(cases);
}

TEST(ProfileRecords, ExtraKeysAreDroppedAndHeadlessOverrideKeepsItsThreeStates)
{
    // The old snake_case key comes first and holds another path, so reading it as an alias would
    // either give "/old" or count as a duplicate. Here it is an unknown key like "future", and
    // neither is written back.
    auto profile = json::parse_record<ProfileEntry>(
        R"({"profile_dir":"/old","id":"p1","name":"A","profileDir":"/p","createdAt":5,"headlessOverride":false,)"
        R"("future":{"x":[1,2]}})");
    ASSERT_TRUE(profile) << profile.error();
    EXPECT_EQ(profile->profile_dir, "/p");
    auto written = json::to_json_text(*profile);
    EXPECT_EQ(written.find("future"), std::string::npos);
    EXPECT_EQ(written.find("profile_dir"), std::string::npos);

    // Absent, false and true must stay apart after writing and reading. Absent is written as null
    // and comes back as absent, so "no override" never turns into an override of false.
    for (std::optional<bool> state : { std::optional<bool> {}, std::optional<bool> { false }, std::optional<bool> { true } }) {
        profile->headless_override = state;
        EXPECT_EQ(json::parse_record<ProfileEntry>(json::to_json_text(*profile))->headless_override, state);
    }
}

TEST(ProfileRecords, FingerprintCoordinatesAcceptAnyNumberAndWriteShortestForm)
{
    auto fingerprint = json::parse_record<ProfileFingerprint>(
        R"({"os":"linux","timezone":"UTC","screenWidth":1280,"screenHeight":720,"latitude":10,"longitude":-0.1,)"
        R"("locale":"vi-VN"})");
    ASSERT_TRUE(fingerprint) << fingerprint.error();
    // The input gives latitude as the integer 10. It is read as a floating point value and so
    // written as 10.0, while -0.1 keeps its short form and doesn't grow into a long decimal
    // expansion.
    EXPECT_EQ(fingerprint->latitude, 10.0);
    EXPECT_EQ(json::to_json_text(*fingerprint),
        R"({"os":"linux","timezone":"UTC","screenWidth":1280,"screenHeight":720,"latitude":10.0,"longitude":-0.1,)"
        R"("locale":"vi-VN"})");
}

TEST(ProfileRecords, ProxyWritesAbsentCredentialsAsNull)
{
    auto proxy = json::parse_record<ProxyEntry>(
        R"({"id":"proxy1","name":"P","server":"1.2.3.4:80","protocol":"http","createdAt":1})");
    ASSERT_TRUE(proxy) << proxy.error();
    EXPECT_EQ(json::to_json_text(*proxy),
        R"({"id":"proxy1","name":"P","server":"1.2.3.4:80","username":null,"password":null,"protocol":"http",)"
        R"("notes":null,"createdAt":1})");

    // Credentials may be absent, but server and protocol may not. An optional key still has to
    // hold the right type when present: a numeric password is an error and isn't turned into text.
    Refusal const cases[] = {
        { R"({"id":"x","name":"P","server":"s","createdAt":1})", "missing field `protocol`" },
        { R"({"id":"x","name":"P","protocol":"http","createdAt":1})", "missing field `server`" },
        { R"({"id":"x","name":"P","server":"s","protocol":"http","createdAt":1,"password":5})",
            "invalid type: integer `5`, expected a string" },
    };
    expect_refusals<ProxyEntry>(cases);
}

TEST(ProfileRecords, ExtensionDefaults)
{
    // The input leaves out four members. Each takes the quiet value: no access to all sites, no
    // permissions, time zero and no store id. The enabled flag has no such default, as the profile
    // refusals above show.
    auto extension = json::parse_record<ProfileExtension>(
        R"({"key":"file-0123456789ab","name":"N","version":"","source":"file","enabled":true})");
    ASSERT_TRUE(extension) << extension.error();
    EXPECT_FALSE(extension->all_sites);
    EXPECT_TRUE(extension->permissions.empty());
    EXPECT_EQ(extension->added_at, 0u);
    EXPECT_FALSE(extension->store_id);
}

TEST(ProfileRecords, OpenBrowserInfoReadsSnakeCaseAliasesAndWritesCamelCase)
{
    // Both texts describe the same browser. The snake_case one also has a pid, which the record
    // doesn't hold, so it must vanish for the two to compare equal.
    auto snake = nlohmann::json::parse(
        R"({"profile_id":"p1","browser_type":"cloak","headless":true,"tabs":2,"busy":1,"agent_tabs":3,"pid":77})");
    auto camel = nlohmann::json::parse(
        R"({"profileId":"p1","browserType":"cloak","headless":true,"tabs":2,"busy":1,"agentTabs":3})");
    auto from_snake = json::read_record<OpenBrowserInfo>(snake);
    ASSERT_TRUE(from_snake) << from_snake.error();
    EXPECT_EQ(*from_snake, json::read_record<OpenBrowserInfo>(camel).value());
    EXPECT_EQ(json::to_json_text(*from_snake),
        R"({"profileId":"p1","browserType":"cloak","headless":true,"tabs":2,"busy":1,"agentTabs":3})");

    // Both spellings fill the same field, so giving both is a duplicate even when the values
    // agree. Errors name the camelCase key, although the snake_case one came second. A count of
    // 1.0 is refused too: a whole value written as floating point isn't an integer here.
    Refusal const cases[] = {
        { R"({"profileId":"p1","profile_id":"p1","browserType":"c","headless":true,"tabs":0,"busy":0,"agentTabs":0})",
            "duplicate field `profileId`" },
        { R"({"profileId":"p1","browserType":"c","headless":true,"tabs":0,"busy":0,"agentTabs":0,"agent_tabs":0})",
            "duplicate field `agentTabs`" },
        { R"({"profileId":"p1","browserType":"c","headless":true,"tabs":0,"busy":0})", "missing field `agentTabs`" },
        { R"({"profileId":"p1","browserType":"c","headless":true,"tabs":4294967296,"busy":0,"agentTabs":0})",
            "invalid value: integer `4294967296`, expected u32" },
        { R"({"profileId":"p1","browserType":"c","headless":true,"tabs":1.0,"busy":0,"agentTabs":0})",
            "invalid type: floating point `1.0`, expected u32" },
    };
    expect_refusals<OpenBrowserInfo>(cases);

    // The spelling is settled for each element separately, so one list may mix both.
    auto list = json::read_record<std::vector<OpenBrowserInfo>>(nlohmann::json::array({ snake, camel }));
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->size(), 2u);
}

TEST(ProfileRecords, FingerprintUpdateRequestHasNoRequiredKeys)
{
    // An empty object must equal a default-constructed request, which means that no key gets a
    // value of its own when left out. The next request shows the same for a partial one: latitude
    // stays unset beside the two given keys.
    auto empty = json::parse_record<RestUpdateProfileFingerprintRequest>("{}");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, RestUpdateProfileFingerprintRequest {});

    auto some = json::parse_record<RestUpdateProfileFingerprintRequest>(R"({"locale":"vi-VN","screenWidth":800})");
    ASSERT_TRUE(some) << some.error();
    EXPECT_EQ(some->locale, "vi-VN");
    EXPECT_EQ(some->screen_width, 800u);
    EXPECT_FALSE(some->latitude);

    // Having no required keys relaxes presence only. Sign, type and duplicate checks still apply,
    // and the value must still be an object.
    Refusal const cases[] = {
        { R"({"screenHeight":-1})", "invalid value: integer `-1`, expected u32" },
        { R"({"latitude":"1.5"})", "invalid type: string \"1.5\", expected f64" },
        { R"({"os":"a","os":"b"})", "duplicate field `os`" },
        { R"("linux")", "invalid type: string \"linux\", expected struct RestUpdateProfileFingerprintRequest" },
    };
    expect_refusals<RestUpdateProfileFingerprintRequest>(cases);
}

// This record is written with snake_case keys, unlike the profile records above, so code that
// reads one form can't read the other. The full text comparison also fixes the key order.
TEST(ProfileRecords, ProfileForWorkflowUsesSnakeCaseInOrder)
{
    ProfileForWorkflow settings {
        .profile_dir = "/p/p1",
        .proxy = std::nullopt,
        .headless = true,
        .browser_type = "cloak",
        .remote_api_url = std::nullopt,
        .remote_profile_id = std::nullopt,
        .locale = "en-US",
    };
    EXPECT_EQ(json::to_json_text(settings),
        R"({"profile_dir":"/p/p1","proxy":null,"headless":true,"browser_type":"cloak","remote_api_url":null,)"
        R"("remote_profile_id":null,"locale":"en-US"})");
}
