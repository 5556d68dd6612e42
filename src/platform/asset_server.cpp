#include "platform/asset_server.h"

#include <algorithm>

#include <brotli/decode.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/unique_fd.h"
#include "net/served_file_policy.h"
#include "platform/byte_range.h"
#include "platform/media_types.h"

namespace zolta::platform {

namespace {

AssetResponse plain(int status, std::string_view text)
{
    return AssetResponse { status, "text/plain; charset=utf-8", std::string(text), {} };
}

bool read_exactly(int fd, std::string& buffer, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < buffer.size()) {
        auto count = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

}

AssetServer::AssetServer(EmbeddedAssetTable table, AssetScope const& scope)
    : m_table(table)
    , m_scope(scope)
{
}

EmbeddedAsset const* AssetServer::find(std::string_view path) const
{
    auto found = std::ranges::lower_bound(m_table.assets, path, {}, &EmbeddedAsset::path);
    if (found == m_table.assets.end() || found->path != path)
        return nullptr;
    return &*found;
}

std::optional<std::string> AssetServer::decompress(EmbeddedAsset const& asset)
{
    std::string bytes(asset.size, '\0');
    std::size_t decoded = bytes.size();
    auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded,
        reinterpret_cast<std::uint8_t*>(bytes.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size)
        return std::nullopt;
    return bytes;
}

AssetResponse AssetServer::serve_embedded(std::string_view path) const
{
    if (path == "/")
        path = "/index.html";
    auto const* asset = find(path);
    if (!asset)
        return plain(404, "Not Found");
    auto bytes = decompress(*asset);
    if (!bytes)
        return plain(500, fmt::format("The built-in asset {} is damaged", asset->path));
    return AssetResponse { 200, std::string(media_type_for_path(asset->path)), std::move(*bytes), {} };
}

AssetResponse AssetServer::serve_local(std::string_view path, std::optional<std::string_view> range_header) const
{
    auto resolved = m_scope.resolve(path);
    if (!resolved)
        return resolved.error() == AssetRefusal::NotFound ? plain(404, "Not Found") : plain(403, "Forbidden");

    UniqueFd file(::open(resolved->c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (!file.is_open() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return plain(404, "Not Found");
    auto size = static_cast<std::uint64_t>(status.st_size);
    auto media_type = std::string(media_type_for_path(resolved->native()));

    auto range = parse_range(range_header, size);
    if (range.kind == RangeRequest::Kind::Unsatisfiable) {
        auto response = plain(416, "Range Not Satisfiable");
        response.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        return response;
    }

    AssetResponse response { 200, std::move(media_type), {}, { { "Accept-Ranges", "bytes" } } };
    // A local file may hold anything: it is never sniffed into another type, and one a browser would run is
    // shown sandboxed, away from the interface's origin and its bridge.
    for (auto& header : net::served_file_headers(response.media_type))
        response.headers.push_back(std::move(header));
    std::uint64_t first = 0;
    std::uint64_t length = size;
    if (range.kind == RangeRequest::Kind::Partial) {
        first = range.first;
        length = range.last - range.first + 1;
        if (range.open_ended)
            length = std::min(length, MAX_OPEN_RANGE_BYTES);
        response.status = 206;
        response.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, first + length - 1, size));
    }
    response.body.resize(length);
    if (!read_exactly(file.get(), response.body, first))
        return plain(500, "Failed to read the file");
    return response;
}

}
