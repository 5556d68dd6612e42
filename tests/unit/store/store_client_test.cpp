/*
 * Drives the store client's rules through tables: a test lists inputs beside expected results and
 * loops over them, so a new rule is usually a new row. The rows pin the display texts of store
 * errors, how a failed HTTP reply becomes one of those errors, how a cover address is completed,
 * when a client gets a Cookie header, and which texts pass as slug or version. Clients are built
 * and their settings inspected, but no request is sent through them.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "store/store_client.h"
#include "store/store_error.h"
#include "store/store_names.h"
#include "support/scoped_environment.h"

namespace {

using zolta::store::StoreError;

TEST(StoreErrorTest, DisplayTextsAreTheUsersMessages)
{
    struct Case {
        StoreError error;
        std::string text;
    };
    Case const cases[] = {
        { StoreError::not_logged_in(), "Chưa đăng nhập." },
        { StoreError::not_found(), "Không tìm thấy flow trên kho." },
        { StoreError::name_clash("demo"),
            "Máy đã có flow tên `demo` không đến từ Kho. Xác nhận để thay bằng bản từ Kho (bản hiện tại được sao lưu "
            "trước)." },
        { StoreError::locally_modified(), "Flow này đã được sửa trên máy. Cập nhật sẽ ghi đè toàn bộ thay đổi." },
        { StoreError::worker_rejected("bad flow"), "Worker từ chối lưu flow: bad flow" },
        { StoreError::flow_running(), "Flow đang chạy, đợi lượt chạy xong rồi cập nhật sau." },
        { StoreError::network("timed out"), "Lỗi mạng: timed out" },
        { StoreError::other("HTTP 500: boom"), "HTTP 500: boom" },
    };
    for (auto const& entry : cases)
        EXPECT_EQ(entry.error.display(), entry.text);
    // The size counts bytes, not letters. In UTF-8 an accented letter takes two or three bytes, so
    // changing a single accent in the message can move this number.
    EXPECT_EQ(StoreError::bad_signature().display().size(), 185u);
}

TEST(StoreClientTest, FailedRepliesMapByStatusAndStatusMessage)
{
    struct Case {
        int status;
        std::string body;
        StoreError expected;
    };
    // Status is decisive for 401 and 404: the body is ignored, readable or not. The other rows
    // give "HTTP <status>: " followed by the top-level statusMessage when it is a string. A
    // number, a nested key, an array or HTML leaves the message empty, but the colon and the space
    // after it stay.
    Case const cases[] = {
        { 401, R"({"statusMessage":"expired"})", StoreError::not_logged_in() },
        { 401, "<html>", StoreError::not_logged_in() },
        { 404, "not json", StoreError::not_found() },
        { 500, R"({"statusMessage":"Database down","data":{"code":"db"}})", StoreError::other("HTTP 500: Database down") },
        { 502, "<html>Bad gateway</html>", StoreError::other("HTTP 502: ") },
        { 403, R"({"statusMessage":"Forbidden flow"})", StoreError::other("HTTP 403: Forbidden flow") },
        { 500, R"({"statusMessage":42})", StoreError::other("HTTP 500: ") },
        { 500, R"({"data":{"statusMessage":"nested"}})", StoreError::other("HTTP 500: ") },
        { 500, R"(["statusMessage"])", StoreError::other("HTTP 500: ") },
    };
    for (auto const& entry : cases) {
        EXPECT_EQ(zolta::store::map_backend_error(static_cast<std::uint16_t>(entry.status), entry.body), entry.expected)
            << entry.status << " " << entry.body;
    }
}

TEST(StoreClientTest, CoverAddressesBecomeAbsoluteOnTheAccountServer)
{
    ScopedEnvironment environment;
    // The base ends in a slash on purpose: joined with "covers/a.png" it must still give a single
    // slash between host and path.
    environment.set("ZOLTA_ACCOUNT_API_URL", "https://store.example/");
    struct Case {
        std::optional<std::string> address;
        std::optional<std::string> expected;
    };
    Case const cases[] = {
        { std::nullopt, std::nullopt },
        { "   ", std::nullopt },
        { "", std::nullopt },
        { "  //covers/a.png \n", "https://store.example/covers/a.png" },
        { "covers/a.png", "https://store.example/covers/a.png" },
        { " https://cdn.example/a.png ", "https://cdn.example/a.png" },
        { "http://cdn.example/a.png", "http://cdn.example/a.png" },
        { "HTTPS://cdn.example/a.png", "https://store.example/HTTPS://cdn.example/a.png" },
    };
    for (auto const& entry : cases)
        EXPECT_EQ(zolta::store::absolutize_cover(entry.address), entry.expected) << entry.address.value_or("<none>");
}

TEST(StoreClientTest, CookieHeaderIsSentOnlyWhenItIsAValidHeaderValue)
{
    struct Case {
        std::string cookie;
        bool sent;
    };
    // An empty cookie still sends a header with an empty value. Tabs and bytes above 0x7F are
    // accepted, while a line break, which would begin a second header, and the DEL byte are not. A
    // refused cookie costs only the header: the client is still built, with its ten-second
    // timeout.
    Case const cases[] = {
        { "zolta_session=abc", true },
        { "", true },
        { "a=\tb", true },
        { "a=\xc3\xa9", true },
        { "a=b\r\nX-Injected: 1", false },
        { std::string("a=\x7f"), false },
    };
    for (auto const& entry : cases) {
        auto const built = zolta::store::client(entry.cookie);
        ASSERT_TRUE(built.timeout);
        EXPECT_EQ(*built.timeout, std::chrono::seconds(10));
        if (entry.sent) {
            // An ASSERT, because the lines below read element 0 and must not run on an empty list.
            ASSERT_EQ(built.default_headers.size(), 1u) << entry.cookie;
            EXPECT_EQ(built.default_headers[0].name, "Cookie");
            EXPECT_EQ(built.default_headers[0].value, entry.cookie);
        } else {
            EXPECT_TRUE(built.default_headers.empty()) << entry.cookie;
        }
    }
}

TEST(StoreNamesTest, SlugAndVersionRules)
{
    struct Case {
        std::string text;
        bool slug;
        bool version;
    };
    // A slug has 1 to 64 characters, starts with a letter or digit and goes on with letters,
    // digits, "_" or "-". A version has 1 to 32 characters, may also hold "." and "+", and may
    // start with "_" or "-". So 33 digits are still a slug but no longer a version.
    Case const cases[] = {
        { "demo", true, true },
        { "Demo_flow-2", true, true },
        { "9lives", true, true },
        { "", false, false },
        { "_demo", false, true },
        { "-demo", false, true },
        { "de.mo", false, true },
        { "de/mo", false, false },
        { "1.2.0+build.5", false, true },
        { std::string(64, 'a'), true, false },
        { std::string(65, 'a'), false, false },
        { std::string(32, '1'), true, true },
        { std::string(33, '1'), true, false },
        { "a b", false, false },
    };
    for (auto const& entry : cases) {
        EXPECT_EQ(zolta::store::is_valid_slug(entry.text), entry.slug) << entry.text;
        EXPECT_EQ(zolta::store::is_valid_version(entry.text), entry.version) << entry.text;
    }
}

}
