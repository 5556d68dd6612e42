#include <algorithm>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/files.h"
#include "platform/asset_server.h"
#include "platform/embedded_assets.h"

using namespace zolta;
using namespace zolta::platform;
namespace fs = std::filesystem;

namespace {

// The dist folder the table was made from, named by the build.
fs::path const DIST = ZOLTA_UI_DIST_DIR;

std::string csp_hash(std::string_view bytes)
{
    auto hex = sha256_hex(bytes);
    std::string digest;
    for (std::size_t index = 0; index < hex.size(); index += 2)
        digest += static_cast<char>(std::stoi(hex.substr(index, 2), nullptr, 16));
    return "'sha256-" + base64_encode(digest) + "'";
}

std::string only_file(std::string_view folder, std::string_view prefix)
{
    std::vector<std::string> found;
    for (auto const& entry : fs::directory_iterator(DIST / folder)) {
        auto name = entry.path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(".js"))
            found.push_back(entry.path().string());
    }
    EXPECT_EQ(found.size(), 1u) << prefix;
    return found.empty() ? std::string() : found.front();
}

}

TEST(EmbeddedAssets, EveryEntryDecompressesToItsDistFile)
{
    auto table = embedded_assets();
    std::set<std::string> dist_paths;
    for (auto const& entry : fs::recursive_directory_iterator(DIST)) {
        if (entry.is_regular_file())
            dist_paths.insert("/" + entry.path().lexically_relative(DIST).generic_string());
    }
    std::set<std::string> table_paths;
    for (auto const& asset : table.assets)
        table_paths.insert(std::string(asset.path));
    EXPECT_EQ(table_paths, dist_paths);
    EXPECT_TRUE(std::ranges::is_sorted(table.assets, {}, &EmbeddedAsset::path));
    EXPECT_EQ(table_paths.size(), table.assets.size()) << "paths are unique";

    for (auto const& asset : table.assets) {
        auto expected = MUST(read_file(DIST / asset.path.substr(1)));
        auto bytes = AssetServer::decompress(asset);
        ASSERT_TRUE(bytes.has_value()) << asset.path;
        EXPECT_EQ(asset.size, expected.size()) << asset.path;
        EXPECT_TRUE(*bytes == expected) << asset.path;
        EXPECT_LT(asset.compressed.size(), asset.size + 64) << asset.path;
    }
}

TEST(EmbeddedAssets, HoldsTheInterfacesFiles)
{
    auto table = embedded_assets();
    auto has = [&](std::string_view path) {
        return std::ranges::any_of(table.assets, [&](EmbeddedAsset const& asset) { return asset.path == path; });
    };
    for (auto const* path : { "/index.html", "/THIRD-PARTY-LICENSES.txt", "/zolta.svg", "/zolta-wordmark.svg",
             "/fonts/plus-jakarta-sans-latin.woff2", "/fonts/plus-jakarta-sans-latin-ext.woff2",
             "/fonts/plus-jakarta-sans-vietnamese.woff2", "/fonts/plus-jakarta-sans-cyrillic-ext.woff2",
             "/fonts/material-symbols-outlined.woff2", "/fonts/OFL-Plus-Jakarta-Sans.txt",
             "/fonts/LICENSE-Material-Symbols.txt" })
        EXPECT_TRUE(has(path)) << path;
    EXPECT_EQ(table.assets.size(), 14u);
}

TEST(EmbeddedAssets, ScriptHashesNameTheDemoModuleThenTheMainModule)
{
    auto table = embedded_assets();
    ASSERT_EQ(table.script_hashes.size(), 2u);
    EXPECT_EQ(table.script_hashes[0], csp_hash(MUST(read_file(only_file("assets", "RunnerDemo-")))));
    EXPECT_EQ(table.script_hashes[1], csp_hash(MUST(read_file(only_file("assets", "index-")))));
}

TEST(EmbeddedAssets, TheEntryPageLoadsTheModuleAndStyleSheetOfTheTable)
{
    AssetScope scope;
    AssetServer server(embedded_assets(), scope);
    auto page = server.serve_embedded("/").body;
    auto module = fs::path(only_file("assets", "index-")).filename().string();
    EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(page.find("<script type=\"module\" crossorigin src=\"/assets/" + module + "\">"), std::string::npos);
    EXPECT_NE(page.find("<link rel=\"stylesheet\" crossorigin href=\"/assets/index-"), std::string::npos);
    EXPECT_NE(page.find("<link rel=\"icon\" type=\"image/svg+xml\" href=\"/zolta.svg\" />"), std::string::npos);
    EXPECT_NE(page.find("content=\"width=device-width, initial-scale=1.0\""), std::string::npos);
}
