/*
 * Feeds JSON text to the record reader and compares what is accepted and what is written back. The
 * catalog test varies one entry at a time to show which keys may be absent, null or unknown. The
 * later tests write parsed records out again, which shows the field order and the defaults that
 * filled the gaps. Together they fix the JSON shape of the store, update and warning records.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/record.h"
#include "store/flow_update_records.h"
#include "store/store_records.h"

namespace {

using zolta::StoreCatalog;
using zolta::StoreFlowDetail;

// The entry is pasted in as raw text, so a row can hold JSON that a parsed object could not
// represent, such as the same key twice.
std::string catalog_with(std::string const& entry)
{
    return R"({"flows":[)" + entry + "]}";
}

TEST(StoreRecordsTest, CatalogReadingFollowsRequiredAndOptionalKeys)
{
    struct Case {
        std::string name;
        std::string entry;
        bool readable;
    };
    // Description, cover and maintenance may be absent or null. Once maintenance is an object, it
    // needs fixes_30d as a non-negative number, while last_fixed_at stays optional. One unreadable
    // entry makes the whole catalog unreadable; it is not skipped.
    Case const cases[] = {
        { "complete",
            R"({"slug":"a","name":"A","description":"d","category":"c","latest_version":"1","updated_at":"t","cover_image_url":"x","maintenance":{"last_fixed_at":"2024-01-01","fixes_30d":3}})",
            true },
        { "optionals absent", R"({"slug":"a","name":"A","category":"c","latest_version":"1","updated_at":"t"})", true },
        { "optionals null",
            R"({"slug":"a","name":"A","description":null,"category":"c","latest_version":"1","updated_at":"t","cover_image_url":null,"maintenance":null})",
            true },
        { "unknown keys", R"({"extra":{"deep":[1]},"slug":"a","name":"A","category":"c","latest_version":"1","updated_at":"t"})", true },
        { "no latest_version", R"({"slug":"a","name":"A","category":"c","updated_at":"t"})", false },
        { "maintenance without fixes",
            R"({"slug":"a","name":"A","category":"c","latest_version":"1","updated_at":"t","maintenance":{"last_fixed_at":"x"}})",
            false },
        { "maintenance without last fix",
            R"({"slug":"a","name":"A","category":"c","latest_version":"1","updated_at":"t","maintenance":{"fixes_30d":0}})",
            true },
        { "negative fixes",
            R"({"slug":"a","name":"A","category":"c","latest_version":"1","updated_at":"t","maintenance":{"fixes_30d":-1}})",
            false },
        { "number as name", R"({"slug":"a","name":5,"category":"c","latest_version":"1","updated_at":"t"})", false },
        { "duplicated key", R"({"slug":"a","slug":"b","name":"A","category":"c","latest_version":"1","updated_at":"t"})", false },
    };
    for (auto const& entry : cases) {
        auto catalog = zolta::json::parse_record<StoreCatalog>(catalog_with(entry.entry));
        // The error is read only when parsing failed, since a successful result holds none.
        EXPECT_EQ(catalog.has_value(), entry.readable) << entry.name << ": " << (catalog ? "" : catalog.error());
    }
    // The flows key is required: an object without it is an error, not an empty catalog.
    EXPECT_FALSE(zolta::json::parse_record<StoreCatalog>("{}"));
    EXPECT_FALSE(zolta::json::parse_record<StoreCatalog>(""));
}

TEST(StoreRecordsTest, WrittenRecordsShowEveryFieldAndKeepThePreview)
{
    auto detail = zolta::json::parse_record<StoreFlowDetail>(
        R"({"slug":"a","name":"A","category":"c","updated_at":"t","versions":[{"version":"1","published_at":"p"}],"preview":{"z":1,"a":[true,null]}})");
    ASSERT_TRUE(detail) << detail.error();
    // Fields come out in the record's own order, and absent optionals are written as null. The
    // preview is free-form JSON that keeps its values but not its key order: "z" before "a" goes
    // in, "a" before "z" comes out.
    EXPECT_EQ(zolta::json::to_json_text(*detail),
        R"({"slug":"a","name":"A","description":null,"category":"c","updated_at":"t","versions":[{"version":"1","changelog":null,"published_at":"p"}],"cover_image_url":null,"preview":{"a":[true,null],"z":1}})");
    // The nulls written above must read back as absent values, or the two records would differ.
    auto again = zolta::json::parse_record<StoreFlowDetail>(zolta::json::to_json_text(*detail));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *detail);
}

TEST(StoreRecordsTest, UpdateAndWarningRecordsFillTheirDefaults)
{
    auto update = zolta::json::parse_record<zolta::FlowUpdateInfo>(R"({"slug":"a","latest_version":"2","published_at":"p"})");
    ASSERT_TRUE(update);
    // The reader fills in changelog and can_update as null, but published_at has no default, as
    // the refusal below shows.
    EXPECT_EQ(zolta::json::to_json_text(*update),
        R"({"slug":"a","latest_version":"2","changelog":null,"published_at":"p","can_update":null})");
    EXPECT_FALSE(zolta::json::parse_record<zolta::FlowUpdateInfo>(R"({"slug":"a","latest_version":"2"})"));

    auto warning = zolta::json::parse_record<zolta::FlowWarning>(R"({"code":"SEC_X","message":"m"})");
    ASSERT_TRUE(warning);
    // The two gaps are filled differently: a missing hint becomes an empty string, a missing
    // node_id becomes null.
    EXPECT_EQ(zolta::json::to_json_text(*warning), R"({"code":"SEC_X","message":"m","hint":"","node_id":null})");
    EXPECT_FALSE(zolta::json::parse_record<zolta::FlowWarning>(R"({"code":"SEC_X"})"));

    // Unlike the catalog's flows, a missing warnings list is read as an empty one.
    auto empty_reply = zolta::json::parse_record<zolta::FlowWarningsReply>("{}");
    ASSERT_TRUE(empty_reply);
    EXPECT_TRUE(empty_reply->warnings.empty());
}

}
