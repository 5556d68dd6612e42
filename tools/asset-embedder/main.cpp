// zolta-asset-embedder: turns the built web interface (a dist folder) into the application's asset table.
//
//     zolta-asset-embedder <dist-folder> <output.cpp> <output.bin>
//
// Every file of the folder is compressed as one brotli stream; the streams are concatenated into the .bin file,
// which the generated .cpp pulls into the program's read-only data, and the .cpp holds the table (path with a
// leading "/", offset, compressed length, decompressed length) sorted by path, plus the content-security-policy
// hashes of the runner demo module and the main module.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/result.h"
#include "core/text.h"

namespace fs = std::filesystem;
using namespace zolta;

namespace {

struct Asset {
    std::string path; // "/assets/index-….js"
    fs::path file;
    std::string compressed;
    std::size_t size { 0 };
    std::size_t offset { 0 };
    std::string error;
};

constexpr int FONT_QUALITY = 5;
// The notices text and the main module are large; the highest quality would take seconds per build for a few
// percent.
constexpr std::size_t LARGE_FILE = 512 * 1024;
constexpr int LARGE_FILE_QUALITY = 9;

BrotliEncoderMode mode_for(std::string_view path)
{
    for (std::string_view text : { ".html", ".js", ".css", ".txt", ".svg", ".json", ".map" }) {
        if (path.ends_with(text))
            return BROTLI_MODE_TEXT;
    }
    for (std::string_view font : { ".woff2", ".woff", ".ttf", ".otf" }) {
        if (path.ends_with(font))
            return BROTLI_MODE_FONT;
    }
    return BROTLI_MODE_GENERIC;
}

void compress(Asset& asset)
{
    auto bytes = read_file(asset.file);
    if (!bytes) {
        asset.error = bytes.error();
        return;
    }
    asset.size = bytes->size();
    std::string output(BrotliEncoderMaxCompressedSize(bytes->size()) + 16, '\0');
    std::size_t length = output.size();
    // Font files are compressed inside already; the highest quality would spend seconds and gain nothing.
    auto mode = mode_for(asset.path);
    int quality = BROTLI_MAX_QUALITY;
    if (mode == BROTLI_MODE_FONT)
        quality = FONT_QUALITY;
    else if (bytes->size() > LARGE_FILE)
        quality = LARGE_FILE_QUALITY;
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, mode, bytes->size(),
            reinterpret_cast<std::uint8_t const*>(bytes->data()), &length, reinterpret_cast<std::uint8_t*>(output.data()))) {
        asset.error = "brotli could not compress it";
        return;
    }
    output.resize(length);
    asset.compressed = std::move(output);
}

std::string csp_hash(fs::path const& file)
{
    auto bytes = MUST(read_file(file));
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), digest);
    return fmt::format("'sha256-{}'", base64_encode(std::string_view(reinterpret_cast<char const*>(digest), sizeof digest)));
}

// A C++ string literal of the text (paths, hashes).
std::string literal(std::string_view text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\')
            out += fmt::format("\\{}", static_cast<char>(c));
        else if (c < 0x20 || c >= 0x7f)
            out += fmt::format("\\{:03o}", c);
        else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

// The one asset whose path matches; the build must produce exactly one of each module.
Result<Asset const*> single(std::vector<Asset> const& assets, std::regex const& pattern, std::string_view what)
{
    Asset const* found = nullptr;
    for (auto const& asset : assets) {
        if (!std::regex_match(asset.path, pattern))
            continue;
        if (found)
            return fail("More than one {} in the build: {} and {}", what, found->path, asset.path);
        found = &asset;
    }
    if (!found)
        return fail("The build has no {}", what);
    return found;
}

Result<void> embed(fs::path const& dist, fs::path const& output_cpp, fs::path const& output_bin)
{
    std::vector<Asset> assets;
    std::error_code error;
    for (fs::recursive_directory_iterator it(dist, error), end; it != end && !error; it.increment(error)) {
        if (!it->is_regular_file())
            continue;
        auto relative = it->path().lexically_relative(dist).generic_string();
        assets.push_back(Asset { "/" + relative, it->path(), {}, 0, 0, {} });
    }
    if (error)
        return fail("Cannot read {}: {}", quoted_path(dist), error.message());
    if (assets.empty())
        return fail("{} holds no files; build the web interface first", quoted_path(dist));
    std::ranges::sort(assets, {}, &Asset::path);

    // The largest files take most of the time; each file gets its own thread.
    {
        std::vector<std::jthread> workers;
        for (auto& asset : assets)
            workers.emplace_back([&asset] { compress(asset); });
    }
    std::string blob;
    for (auto& asset : assets) {
        if (!asset.error.empty())
            return fail("Cannot embed {}: {}", quoted_path(asset.file), asset.error);
        asset.offset = blob.size();
        blob += asset.compressed;
    }

    auto const* demo = TRY(single(assets, std::regex(R"(/assets/RunnerDemo-[^/]+\.js)"), "runner demo module"));
    auto const* main_module = TRY(single(assets, std::regex(R"(/assets/index-[^/]+\.js)"), "main module"));
    if (!std::ranges::any_of(assets, [](Asset const& asset) { return asset.path == "/index.html"; }))
        return fail("The build has no /index.html");

    auto bin_path = fs::absolute(output_bin).lexically_normal().string();
    if (bin_path.find_first_of("\"\\\n") != std::string::npos)
        return fail("The output path {} must not hold quotes, backslashes or line breaks", quoted_path(output_bin));
    std::string cpp;
    cpp += fmt::format("// Generated by zolta-asset-embedder from {}. Do not edit.\n", path_text(dist));
    cpp += "#include <array>\n#include <string_view>\n\n#include \"platform/embedded_assets.h\"\n\n";
    cpp += "// The compressed streams, one after another, in read-only data.\n";
    cpp += "__asm__(\".section .rodata.zolta_embedded_assets,\\\"a\\\",@progbits\\n\"\n";
    cpp += "        \".balign 16\\n\"\n";
    cpp += "        \".globl zolta_embedded_asset_blob\\n\"\n";
    cpp += "        \".hidden zolta_embedded_asset_blob\\n\"\n";
    cpp += "        \"zolta_embedded_asset_blob:\\n\"\n";
    cpp += fmt::format("        \".incbin \\\"{}\\\"\\n\"\n", bin_path);
    cpp += "        \".previous\\n\");\n\n";
    cpp += "extern \"C\" __attribute__((visibility(\"hidden\"))) unsigned char const zolta_embedded_asset_blob[];\n\n";
    cpp += "namespace zolta::platform {\n\nnamespace {\n\n";
    cpp += "struct Entry {\n    std::string_view path;\n    std::size_t offset;\n    std::size_t compressed_size;\n"
           "    std::size_t size;\n};\n\n";
    cpp += "constexpr Entry ENTRIES[] = {\n";
    for (auto const& asset : assets)
        cpp += fmt::format("    {{ {}, {}, {}, {} }},\n", literal(asset.path), asset.offset, asset.compressed.size(), asset.size);
    cpp += "};\n\n";
    cpp += fmt::format("constexpr std::string_view SCRIPT_HASHES[] = {{\n    {},\n    {},\n}};\n\n",
        literal(csp_hash(demo->file)), literal(csp_hash(main_module->file)));
    cpp += "// Changes with the blob, so no compiler cache can hand back an object built from an older one.\n";
    cpp += fmt::format("[[maybe_unused]] constexpr std::string_view BLOB_SHA256 = \"{}\";\n\n", sha256_hex(blob));
    cpp += "}\n\n";
    cpp += "EmbeddedAssetTable embedded_assets()\n{\n";
    cpp += "    static auto const assets = [] {\n";
    cpp += "        std::array<EmbeddedAsset, std::size(ENTRIES)> assets {};\n";
    cpp += "        for (std::size_t index = 0; index < std::size(ENTRIES); ++index) {\n";
    cpp += "            auto const& entry = ENTRIES[index];\n";
    cpp += "            assets[index] = EmbeddedAsset { entry.path,\n";
    cpp += "                std::span<unsigned char const>(zolta_embedded_asset_blob + entry.offset, entry.compressed_size),\n";
    cpp += "                entry.size };\n";
    cpp += "        }\n        return assets;\n    }();\n";
    cpp += "    return EmbeddedAssetTable { assets, SCRIPT_HASHES };\n}\n\n}\n";

    TRY(write_file_atomic(output_bin, blob));
    TRY(write_file_atomic(output_cpp, cpp));
    std::printf("Embedded %zu files: %zu bytes compressed to %zu\n", assets.size(),
        [&] {
            std::size_t total = 0;
            for (auto const& asset : assets)
                total += asset.size;
            return total;
        }(),
        blob.size());
    return {};
}

}

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <dist-folder> <output.cpp> <output.bin>\n", argv[0]);
        return 2;
    }
    auto result = embed(argv[1], argv[2], argv[3]);
    if (!result) {
        std::fprintf(stderr, "zolta-asset-embedder: %s\n", result.error().c_str());
        return 1;
    }
    return 0;
}
