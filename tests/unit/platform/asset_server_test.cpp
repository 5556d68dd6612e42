#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/asset_server.h"
#include "platform/media_types.h"
#include "support/temp_dir.h"

using namespace zolta::platform;
namespace fs = std::filesystem;

namespace {

// The answer's whole body, read from its pieces when it has them.
std::string body_of(AssetResponse response)
{
    return AssetServer::whole_body(response).value_or("<unreadable>");
}

std::string header(AssetResponse const& response, std::string_view name)
{
    for (auto const& [key, value] : response.headers) {
        if (key == name)
            return value;
    }
    return {};
}

}

TEST(AssetServer, ServesTheEmbeddedInterface)
{
    AssetScope scope;
    AssetServer server(embedded_assets(), scope);

    auto root = server.serve_embedded("/");
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.media_type, "text/html; charset=utf-8");
    auto const page = body_of(root);
    EXPECT_TRUE(page.starts_with("<!doctype html>")) << page.substr(0, 40);
    EXPECT_NE(page.find("<div id=\"root\"></div>"), std::string::npos);
    EXPECT_EQ(page, body_of(server.serve_embedded("/index.html")));

    auto notices = server.serve_embedded("/THIRD-PARTY-LICENSES.txt");
    EXPECT_EQ(notices.status, 200);
    EXPECT_EQ(notices.media_type, "text/plain; charset=utf-8");
    EXPECT_TRUE(body_of(notices).starts_with("GIẤY PHÉP BÊN THỨ BA — THIRD-PARTY LICENSES\n"));

    // A large file is decompressed piece by piece as it is read, never whole in the answer.
    auto const* entry = server.find("/fonts/material-symbols-outlined.woff2");
    ASSERT_NE(entry, nullptr);
    auto font = server.serve_embedded("/fonts/material-symbols-outlined.woff2");
    EXPECT_EQ(font.status, 200);
    EXPECT_EQ(font.media_type, "font/woff2");
    ASSERT_TRUE(font.pieces);
    EXPECT_TRUE(font.body.empty());
    EXPECT_EQ(font.pieces->length(), entry->size);
    std::string first;
    ASSERT_TRUE(font.pieces->next(4, first));
    EXPECT_EQ(first, "wOF2");
    auto rest = zolta::net::read_all(*server.serve_embedded("/fonts/material-symbols-outlined.woff2").pieces);
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, AssetServer::decompress(*entry));
}

TEST(AssetServer, AnswersNotFoundForPathsOutsideTheTable)
{
    AssetScope scope;
    AssetServer server(embedded_assets(), scope);
    for (auto const* path : { "/missing.js", "/index.html/", "/assets/../index.html", "index.html", "", "/INDEX.HTML" })
        EXPECT_EQ(server.serve_embedded(path).status, 404) << path;
}

TEST(AssetServer, ReportsADamagedEntryInsteadOfServingIt)
{
    static unsigned char const garbage[] = { 0xff, 0x00, 0x13, 0x37 };
    static EmbeddedAsset const assets[] = { { "/big.js", garbage, 1024 * 1024 }, { "/index.html", garbage, 10 } };
    AssetScope scope;
    AssetServer server(EmbeddedAssetTable { assets, {} }, scope);
    EXPECT_EQ(server.serve_embedded("/").status, 500);
    // A large one is only found damaged while it is read: the read fails instead of sending garbage.
    auto big = server.serve_embedded("/big.js");
    ASSERT_TRUE(big.pieces);
    std::string piece;
    EXPECT_FALSE(big.pieces->next(4096, piece));
}

TEST(AssetServer, ServesLocalFilesInsideTheScopeWithRanges)
{
    TempDir dir;
    fs::create_directories(dir / "library");
    std::string const content = "0123456789abcdefghij";
    std::ofstream(dir / "library/clip.mp4") << content;
    std::ofstream(dir / "secret.txt") << "secret";
    AssetScope scope;
    scope.allow_directory(dir / "library");
    AssetServer server(EmbeddedAssetTable {}, scope);
    auto clip = (dir / "library/clip.mp4").string();

    auto whole = server.serve_local(clip, std::nullopt);
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.pieces) << "a local file is read whole";
    EXPECT_EQ(body_of(whole), content);
    EXPECT_EQ(whole.media_type, "video/mp4");
    EXPECT_EQ(header(whole, "Accept-Ranges"), "bytes");

    struct Case {
        char const* range;
        int status;
        char const* body;
        char const* content_range;
    } const cases[] = {
        { "bytes=0-3", 206, "0123", "bytes 0-3/20" },
        { "bytes=18-", 206, "ij", "bytes 18-19/20" },
        { "bytes=-5", 206, "fghij", "bytes 15-19/20" },
        { "bytes=10-100", 206, "abcdefghij", "bytes 10-19/20" },
        { "bytes=20-", 416, "Range Not Satisfiable", "bytes */20" },
        { "bytes=0-1,4-5", 200, "0123456789abcdefghij", "" },
    };
    for (auto const& test : cases) {
        auto response = server.serve_local(clip, test.range);
        EXPECT_EQ(response.status, test.status) << test.range;
        EXPECT_EQ(header(response, "Content-Range"), test.content_range) << test.range;
        EXPECT_EQ(body_of(std::move(response)), test.body) << test.range;
    }

    EXPECT_EQ(server.serve_local((dir / "secret.txt").string(), std::nullopt).status, 403);
    EXPECT_EQ(server.serve_local((dir / "library/../secret.txt").string(), std::nullopt).status, 403);
    EXPECT_EQ(server.serve_local((dir / "library/missing.mp4").string(), std::nullopt).status, 404);
}

TEST(AssetServer, ServesLocalFilesABrowserWouldRunSandboxed)
{
    TempDir dir;
    std::ofstream(dir / "page.html") << "<script>parent.postMessage('hi', '*')</script>";
    std::ofstream(dir / "drawing.SVG") << "<svg xmlns='http://www.w3.org/2000/svg'><script>1</script></svg>";
    std::ofstream(dir / "shot.png") << "png";
    AssetScope scope;
    scope.allow_directory(dir.path());
    AssetServer server(EmbeddedAssetTable {}, scope);

    for (auto const* name : { "page.html", "drawing.SVG", "shot.png" }) {
        auto response = server.serve_local((dir / name).string(), std::nullopt);
        ASSERT_EQ(response.status, 200) << name;
        EXPECT_EQ(header(response, "X-Content-Type-Options"), "nosniff") << name;
        bool const runnable = std::string_view(name) != "shot.png";
        EXPECT_EQ(header(response, "Content-Security-Policy").starts_with("sandbox;"), runnable) << name;
    }
}

TEST(AssetServer, CapsOpenEndedRangesOfLargeFiles)
{
    TempDir dir;
    auto size = AssetServer::MAX_OPEN_RANGE_BYTES + 100;
    {
        std::ofstream file(dir / "long.webm", std::ios::binary);
        file.seekp(static_cast<std::streamoff>(size - 1));
        file.put('z');
    }
    AssetScope scope;
    scope.allow_directory(dir.path());
    AssetServer server(EmbeddedAssetTable {}, scope);

    auto first = server.serve_local((dir / "long.webm").string(), "bytes=0-");
    EXPECT_EQ(first.status, 206);
    ASSERT_TRUE(first.pieces);
    EXPECT_EQ(first.pieces->length(), AssetServer::MAX_OPEN_RANGE_BYTES);
    EXPECT_EQ(header(first, "Content-Range"),
        fmt::format("bytes 0-{}/{}", AssetServer::MAX_OPEN_RANGE_BYTES - 1, size));

    auto rest = server.serve_local((dir / "long.webm").string(), fmt::format("bytes={}-", AssetServer::MAX_OPEN_RANGE_BYTES));
    EXPECT_EQ(rest.status, 206);
    auto const tail = body_of(std::move(rest));
    EXPECT_EQ(tail.size(), 100u);
    EXPECT_EQ(tail.back(), 'z');
}

TEST(MediaTypes, ChoosesByExtension)
{
    struct Case {
        char const* path;
        char const* type;
    } const cases[] = {
        { "/index.html", "text/html; charset=utf-8" },
        { "/assets/index-XKdcvyDD.js", "text/javascript; charset=utf-8" },
        { "/assets/index-DTYUQ-Qn.css", "text/css; charset=utf-8" },
        { "/fonts/a.woff2", "font/woff2" },
        { "/zolta.svg", "image/svg+xml" },
        { "/covers/Cover.JPG", "image/jpeg" },
        { "/THIRD-PARTY-LICENSES.txt", "text/plain; charset=utf-8" },
        { "/file", "application/octet-stream" },
        { "/.hidden", "application/octet-stream" },
        { "/dir.v2/file", "application/octet-stream" },
        { "/archive.tar.gz", "application/octet-stream" },
    };
    for (auto const& test : cases)
        EXPECT_EQ(media_type_for_path(test.path), test.type) << test.path;
}
