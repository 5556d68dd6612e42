#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/piece_source.h"
#include "platform/asset_scope.h"
#include "platform/embedded_assets.h"

namespace zolta::platform {

// One answer of the asset server, independent of the transport that carries it.
struct AssetResponse {
    int status { 200 };
    std::string media_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the body is read from here in pieces by the transport that sends it (`body` is then empty): a
    // local file's part, or an embedded file decompressed as it goes.
    std::shared_ptr<net::PieceSource> pieces;
};

// Serves the built-in web interface from the embedded table and local files from the asset scope. Both the
// desktop shell's custom scheme and the browser transport answer with it.
class AssetServer {
public:
    // Open-ended ranges ("bytes=N-") are answered with at most this many bytes, so a player streaming a long
    // video never makes the server read the whole file at once; players ask for the rest.
    static constexpr std::uint64_t MAX_OPEN_RANGE_BYTES = 8 * 1024 * 1024;

    AssetServer(EmbeddedAssetTable table, AssetScope const& scope);

    // "/" answers with "/index.html"; a path not in the table is not found (404). The body is the file,
    // decompressed piece by piece as it is read (AssetResponse::pieces), with its media type chosen by
    // extension.
    AssetResponse serve_embedded(std::string_view path) const;

    // A local file inside the asset scope (403 outside it, 404 when missing), with byte ranges. Only what the
    // interface shows through it is served: a picture, a video or a sound by its content, or a text document of
    // the media library; a JSON file, a refused place and anything else are 403. The answer's body is the part
    // of the file to send (AssetResponse::pieces).
    AssetResponse serve_local(std::string_view path, std::optional<std::string_view> range_header) const;

    EmbeddedAsset const* find(std::string_view path) const;

    // The decompressed bytes of an embedded file, or nothing when its stream is damaged.
    static std::optional<std::string> decompress(EmbeddedAsset const& asset);

    // The body of an answer in memory, whether it came in `body` or in `pieces` (for transports that hand the
    // whole body over at once); nothing when the pieces cannot be read.
    static std::optional<std::string> whole_body(AssetResponse& response);

private:
    EmbeddedAssetTable m_table;
    AssetScope const& m_scope;
};

}
