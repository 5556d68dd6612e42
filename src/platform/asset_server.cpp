#include "platform/asset_server.h"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

#include <fmt/format.h>

#include "core/text.h"
#include "net/served_file_policy.h"
#include "platform/byte_range.h"
#include "platform/media_content.h"
#include "platform/media_types.h"

namespace zolta::platform {

namespace {

// Embedded files up to this size are decompressed whole, so that a damaged one is still answered 500; larger
// ones (the interface's script, its icon font) are decompressed piece by piece while they are sent.
constexpr std::size_t WHOLE_EMBEDDED_BYTES = 256 * 1024;

AssetResponse plain(int status, std::string_view text)
{
    return AssetResponse { status, "text/plain; charset=utf-8", std::string(text), {}, {} };
}

// An embedded file decompressed as its pieces are asked for.
class DecompressingSource final : public net::PieceSource {
public:
    explicit DecompressingSource(EmbeddedAsset const& asset)
        : m_asset(asset)
        , m_decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr))
        , m_next_in(asset.compressed.data())
        , m_available_in(asset.compressed.size())
    {
    }
    ~DecompressingSource() override { BrotliDecoderDestroyInstance(m_decoder); }
    DecompressingSource(DecompressingSource const&) = delete;
    DecompressingSource& operator=(DecompressingSource const&) = delete;

    std::uint64_t length() const override { return m_asset.size; }

    Result<void> next(std::size_t count, std::string& target) override
    {
        if (!m_decoder)
            return fail("Out of memory");
        target.resize(count);
        auto* next_out = reinterpret_cast<std::uint8_t*>(target.data());
        std::size_t available_out = count;
        while (available_out > 0) {
            auto const result = BrotliDecoderDecompressStream(m_decoder, &m_available_in, &m_next_in, &available_out,
                &next_out, nullptr);
            bool const stuck = result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && m_available_in == 0;
            if (result == BROTLI_DECODER_RESULT_ERROR || stuck
                || (result == BROTLI_DECODER_RESULT_SUCCESS && available_out > 0))
                return fail("The built-in asset {} is damaged", m_asset.path);
        }
        return {};
    }

private:
    EmbeddedAsset const m_asset;
    BrotliDecoderState* m_decoder;
    std::uint8_t const* m_next_in;
    std::size_t m_available_in;
};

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
    AssetResponse response { 200, std::string(media_type_for_path(asset->path)), {}, {}, {} };
    if (asset->size > WHOLE_EMBEDDED_BYTES) {
        response.pieces = std::make_shared<DecompressingSource>(*asset);
        return response;
    }
    auto bytes = decompress(*asset);
    if (!bytes)
        return plain(500, fmt::format("The built-in asset {} is damaged", asset->path));
    response.body = std::move(*bytes);
    return response;
}

std::optional<std::string> AssetServer::whole_body(AssetResponse& response)
{
    if (!response.pieces)
        return std::move(response.body);
    auto whole = net::read_all(*response.pieces);
    if (!whole)
        return std::nullopt;
    return std::move(*whole);
}

namespace {

std::string extension_of(std::filesystem::path const& path)
{
    auto extension = path.extension().string();
    if (!extension.empty())
        extension.erase(0, 1);
    return ascii_lowercase(extension);
}

// The library's text documents that the interface previews.
bool is_previewed_document(std::filesystem::path const& path)
{
    constexpr std::array<std::string_view, 9> extensions { "csv", "html", "json", "log", "markdown", "md", "tsv", "txt", "xml" };
    return std::ranges::find(extensions, extension_of(path)) != extensions.end();
}

}

AssetResponse AssetServer::serve_local(std::string_view path, std::optional<std::string_view> range_header) const
{
    auto resolved = m_scope.resolve(path);
    if (!resolved)
        return resolved.error() == AssetRefusal::NotFound ? plain(404, "Not Found") : plain(403, "Forbidden");
    if (m_scope.is_refused(*resolved))
        return plain(403, "Forbidden");
    // The settings, the secrets, the flows and the stores' records are JSON files: a JSON file is served only as
    // a text document of the library, under its own name and the name behind any link.
    bool const json = extension_of(std::filesystem::path(path)) == "json" || extension_of(*resolved) == "json";

    auto file = net::FileSource::open(*resolved);
    if (!file)
        return plain(404, "Not Found");
    auto const size = (*file)->file_size();

    // What the page shows through this route decides what it serves: pictures, videos and sounds by their own
    // bytes, and the library's text documents that it previews. Anything else (keys, databases, a text named
    // .png) is refused, so an address copied out of the page opens nothing more.
    std::string head;
    (*file)->select(0, std::min<std::uint64_t>(size, MEDIA_HEAD_BYTES));
    if (!(*file)->next(MEDIA_HEAD_BYTES, head))
        return plain(404, "Not Found");
    std::string media_type;
    auto const sniffed = json ? std::nullopt : sniff_media(head);
    if (sniffed)
        media_type = served_media_type(*sniffed, media_type_for_path(resolved->native()));
    else if (m_scope.in_library(*resolved) && is_previewed_document(*resolved) && looks_like_text(head)
        && (!json || extension_of(*resolved) == extension_of(std::filesystem::path(path))))
        media_type = "text/plain; charset=utf-8";
    else
        return plain(403, "Forbidden");

    auto range = parse_range(range_header, size);
    if (range.kind == RangeRequest::Kind::Unsatisfiable) {
        auto response = plain(416, "Range Not Satisfiable");
        response.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        return response;
    }

    AssetResponse response { 200, std::move(media_type), {}, { { "Accept-Ranges", "bytes" } }, {} };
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
    (*file)->select(first, length);
    response.pieces = std::move(*file);
    return response;
}

}
