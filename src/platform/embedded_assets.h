#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace zolta::platform {

// One file of the built web interface: its path inside the front-end folder with a leading "/", its bytes as
// one brotli stream, and the length of the file once decompressed.
struct EmbeddedAsset {
    std::string_view path;
    std::span<unsigned char const> compressed;
    std::size_t size;
};

// The immutable, path-keyed table of the built web interface, sorted by path, with the content-security-policy
// hashes ("'sha256-…'") of the runner demo module and of the main module, in that order.
struct EmbeddedAssetTable {
    std::span<EmbeddedAsset const> assets;
    std::span<std::string_view const> script_hashes;
};

// The table generated from the front-end build by the asset embedder, linked in from the zolta_assets library.
EmbeddedAssetTable embedded_assets();

}
