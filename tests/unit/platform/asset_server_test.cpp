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

void write_bytes(fs::path const& path, std::string_view bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string png_bytes()
{
    return std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16);
}

// An MP4 file of `size` bytes: its "ftyp" box, then bytes that count up.
std::string mp4_bytes(std::size_t size)
{
    std::string bytes("\0\0\0\x10" "ftypisom\0\0\0\0", 16);
    for (char next = 'a'; bytes.size() < size; ++next)
        bytes += next;
    return bytes;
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
    std::string const content = mp4_bytes(20);
    write_bytes(dir / "library/clip.mp4", content);
    write_bytes(dir / "secret.png", png_bytes());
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
        std::size_t first;
        std::size_t count;
        char const* content_range;
    } const cases[] = {
        { "bytes=0-3", 206, 0, 4, "bytes 0-3/20" },
        { "bytes=18-", 206, 18, 2, "bytes 18-19/20" },
        { "bytes=-5", 206, 15, 5, "bytes 15-19/20" },
        { "bytes=10-100", 206, 10, 10, "bytes 10-19/20" },
        { "bytes=0-1,4-5", 200, 0, 20, "" },
    };
    for (auto const& test : cases) {
        auto response = server.serve_local(clip, test.range);
        EXPECT_EQ(response.status, test.status) << test.range;
        EXPECT_EQ(header(response, "Content-Range"), test.content_range) << test.range;
        EXPECT_EQ(body_of(std::move(response)), content.substr(test.first, test.count)) << test.range;
    }
    auto unsatisfiable = server.serve_local(clip, "bytes=20-");
    EXPECT_EQ(unsatisfiable.status, 416);
    EXPECT_EQ(header(unsatisfiable, "Content-Range"), "bytes */20");

    EXPECT_EQ(server.serve_local((dir / "secret.png").string(), std::nullopt).status, 403);
    EXPECT_EQ(server.serve_local((dir / "library/../secret.png").string(), std::nullopt).status, 403);
    EXPECT_EQ(server.serve_local((dir / "library/missing.mp4").string(), std::nullopt).status, 404);
}

TEST(AssetServer, ServesLocalFilesABrowserWouldRunSandboxedOrAsPlainText)
{
    TempDir dir;
    write_bytes(dir / "drawing.SVG", "<?xml version='1.0'?>\n<svg xmlns='http://www.w3.org/2000/svg'><script>1</script></svg>");
    write_bytes(dir / "shot.png", png_bytes());
    write_bytes(dir / "page.html", "<script>parent.postMessage('hi', '*')</script>");
    AssetScope scope;
    scope.allow_library(dir.path());
    AssetServer server(EmbeddedAssetTable {}, scope);

    struct Case {
        char const* name;
        char const* type;
        bool sandboxed;
    } const cases[] = {
        { "drawing.SVG", "image/svg+xml", true },
        { "shot.png", "image/png", false },
        // A document the library previews is read as text, never run.
        { "page.html", "text/plain; charset=utf-8", false },
    };
    for (auto const& test : cases) {
        auto response = server.serve_local((dir / test.name).string(), std::nullopt);
        ASSERT_EQ(response.status, 200) << test.name;
        EXPECT_EQ(response.media_type, test.type) << test.name;
        EXPECT_EQ(header(response, "X-Content-Type-Options"), "nosniff") << test.name;
        EXPECT_EQ(header(response, "Content-Security-Policy").starts_with("sandbox;"), test.sandboxed) << test.name;
    }
}

// The data folder as the application grants it, with the default library inside it: the key that opens the
// route reads the pictures, videos and sounds the page shows, and the library's text documents, and nothing
// else, whatever the scope allows.
TEST(AssetServer, ServesOnlyWhatThePageShowsAndNeverTheApplicationsOwnFiles)
{
    TempDir dir;
    auto const data = dir / "data";
    auto const library = data / "QuorvexData/resources/images";
    write_bytes(data / "quorvex-settings.json", R"({"api_key":"k"})");
    write_bytes(data / "cover.png", png_bytes());
    write_bytes(data / "picture.json", png_bytes());
    write_bytes(data / "notes.png", "api_key=k\n");
    write_bytes(data / "readme.txt", "text outside the library\n");
    write_bytes(data / "logs/worker.log", "log\n");
    write_bytes(data / "logs/shot.png", png_bytes());
    write_bytes(data / "profiles/p1/Default/avatar.png", png_bytes());
    write_bytes(data / "default-profile/Default/icon.png", png_bytes());
    write_bytes(dir / "own-profile/face.png", png_bytes());
    write_bytes(library / "2026-01-05/PHOTO.JPG", "\xFF\xD8\xFF\xE0rest");
    write_bytes(library / "2026-01-05/notes.txt", "ghi chú\n");
    write_bytes(library / "2026-01-05/result.json", "{}");
    write_bytes(library / "2026-01-05/picture.json", png_bytes());
    write_bytes(library / "2026-01-05/blob.txt", std::string("SQLite format 3\0\0", 17));
    write_bytes(library / "2026-01-05/clip.webm", std::string("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm", 16) + "frames");
    write_bytes(library / "2026-01-05/song.mp3", "ID3\x04rest of the tag");
    write_bytes(library / "2026-01-05/really-a-png.mp4", png_bytes());
    fs::create_symlink(data / "quorvex-settings.json", data / "settings-link.png");
    fs::create_symlink(data / "logs", library / "logs-link");

    AssetScope scope;
    scope.allow_directory(data);
    scope.allow_library(library);
    scope.allow_directory(dir / "own-profile");
    scope.refuse_places([&] {
        return std::vector<fs::path> { data / "quorvex-settings.json", data / "logs", data / "profiles/p1",
            data / "default-profile", dir / "own-profile" };
    });
    AssetServer server(EmbeddedAssetTable {}, scope);

    struct Case {
        fs::path path;
        int status;
        char const* type;
    } const cases[] = {
        { data / "cover.png", 200, "image/png" },
        { data / "quorvex-settings.json", 403, "" },
        { data / "picture.json", 403, "" },
        { data / "notes.png", 403, "" },
        { data / "readme.txt", 403, "" },
        { data / "settings-link.png", 403, "" },
        { data / "logs/worker.log", 403, "" },
        { data / "logs/shot.png", 403, "" },
        { library / "logs-link/shot.png", 403, "" },
        { data / "profiles/p1/Default/avatar.png", 403, "" },
        { data / "default-profile/Default/icon.png", 403, "" },
        { dir / "own-profile/face.png", 403, "" },
        { library / "2026-01-05/PHOTO.JPG", 200, "image/jpeg" },
        { library / "2026-01-05/notes.txt", 200, "text/plain; charset=utf-8" },
        { library / "2026-01-05/result.json", 200, "text/plain; charset=utf-8" },
        { library / "2026-01-05/picture.json", 403, "" },
        { library / "2026-01-05/blob.txt", 403, "" },
        { library / "2026-01-05/clip.webm", 200, "video/webm" },
        { library / "2026-01-05/song.mp3", 200, "audio/mpeg" },
        { library / "2026-01-05/really-a-png.mp4", 200, "image/png" },
    };
    for (auto const& test : cases) {
        auto response = server.serve_local(test.path.string(), std::nullopt);
        EXPECT_EQ(response.status, test.status) << test.path;
        if (test.status == 200)
            EXPECT_EQ(response.media_type, test.type) << test.path;
        else
            EXPECT_EQ(body_of(std::move(response)), "Forbidden") << test.path;
    }

    // Videos and sounds keep their byte ranges.
    auto part = server.serve_local((library / "2026-01-05/clip.webm").string(), "bytes=16-");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(header(part, "Content-Range"), "bytes 16-21/22");
    EXPECT_EQ(body_of(std::move(part)), "frames");
}

// A library moved to a folder that holds the data folder, or to the data folder itself, previews its own
// documents but never the application's: its flows, trust and store records stay out of reach.
TEST(AssetServer, ALibraryAroundTheDataFolderLendsItNoDocuments)
{
    TempDir dir;
    auto const data = dir / "home/.local/share/app";
    write_bytes(data / "flow-trust.json", R"({"flows":{}})");
    write_bytes(data / "flows/mine.json", R"({"id":"mine"})");
    write_bytes(data / "cover.png", png_bytes());
    write_bytes(dir / "home/result.json", "{}");
    write_bytes(dir / "home/notes.txt", "ghi chú\n");

    struct Case {
        fs::path path;
        int status;
    };
    for (auto const& library : { dir / "home", data }) {
        AssetScope scope;
        scope.allow_directory(data);
        scope.allow_library(library);
        AssetServer server(EmbeddedAssetTable {}, scope);
        bool const around = library != data;
        Case const cases[] = {
            { data / "flow-trust.json", 403 },
            { data / "flows/mine.json", 403 },
            { data / "cover.png", 200 },
            { dir / "home/result.json", around ? 200 : 403 },
            { dir / "home/notes.txt", around ? 200 : 403 },
        };
        for (auto const& test : cases)
            EXPECT_EQ(server.serve_local(test.path.string(), std::nullopt).status, test.status) << library << ": " << test.path;
    }
}

TEST(AssetServer, CapsOpenEndedRangesOfLargeFiles)
{
    TempDir dir;
    auto size = AssetServer::MAX_OPEN_RANGE_BYTES + 100;
    {
        std::ofstream file(dir / "long.webm", std::ios::binary);
        file << std::string("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm", 16);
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
