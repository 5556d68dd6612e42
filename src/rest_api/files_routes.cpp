// Files between REST clients and the output library: GET /api/v1/files serves a file under the library root
// or a Downloads folder by its path; POST /upload stores one image in the media folder under a name made from
// its content; GET /media/:filename and GET /library/*path serve files of the media folder and the library to
// the web interface. The last three answer only pages that pass the origin check.
//
// Every path is resolved (links followed) before it is tested against its folder, so a link that leads out of
// the folder is refused. A file is opened before it is answered (net::FileSource, which opens the way every path
// from outside is opened: a named pipe, a device, a socket or a folder is not found, at once) and then sent from
// disk in pieces, so a large one never sits whole in memory; a large upload likewise reaches its handler in the
// temporary file the server wrote it to as it arrived, and is tested, named and stored from there.

#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/path_equality.h"
#include "core/text.h"
#include "json/strict_json.h"
#include "net/multipart_body.h"
#include "net/served_file_policy.h"
#include "net/spool_file.h"
#include "rest_api/origin_rules.h"
#include "rest_api/rest_api_state.h"
#include "rest_api/rest_replies.h"
#include "rest_api/route_groups.h"
#include "rest_api/route_table.h"
#include "rest_api/served_files.h"
#include "state/worker_state.h"

namespace zolta::rest_api {

namespace {

// The largest uploaded file, and the ceiling of the whole upload body, which leaves room for the multipart
// framing around such a file.
constexpr std::size_t MAX_UPLOAD_BYTES = 25 * 1024 * 1024;
constexpr std::size_t UPLOAD_BODY_LIMIT = SERVER_BODY_CEILING;
static_assert(UPLOAD_BODY_LIMIT > MAX_UPLOAD_BYTES + 64 * 1024, "the body limit must admit the largest file with its framing");
// An upload body longer than this is written to a temporary file as it arrives instead of being held in memory.
constexpr std::size_t SPOOL_PAST_BYTES = 1024 * 1024;
// The leading bytes that tell an image's type (sniff_image_ext).
constexpr std::size_t SNIFFED_BYTES = 12;

constexpr std::string_view FILE_FIELD = "file";
constexpr std::string_view CACHE_CONTROL = "public, max-age=3600";
constexpr std::string_view ORIGIN_DENIED = "Cross-origin access denied";
constexpr std::string_view FILE_NOT_FOUND = "File not found";

// The canonical form of a path, or nothing when it cannot be resolved. A name holding a NUL byte names no
// file: the system would read it only up to that byte.
std::optional<std::filesystem::path> resolve_canonical(std::filesystem::path const& path)
{
    if (path.native().find('\0') != std::string::npos)
        return std::nullopt;
    std::error_code error;
    auto resolved = std::filesystem::canonical(path, error);
    if (error)
        return std::nullopt;
    return resolved;
}

bool origin_allowed(WorkerState& state, HttpRequest const& request)
{
    auto public_url = state.public_url().snapshot().value_or(std::nullopt);
    return is_allowed_origin(request.headers, public_url);
}

// A file's bytes under the type its extension names. The file may have been written by anyone (a flow, the
// worker, a download), so it is never sniffed into another type, and an HTML, SVG or XML file is shown
// sandboxed instead of running its script with this API's origin.
HttpResponse file_reply(std::filesystem::path const& resolved, std::shared_ptr<net::FileSource> file)
{
    auto const content_type = guess_mime_type(resolved);
    auto reply = HttpResponse::text(200, {}, std::string(content_type));
    reply.pieces = std::move(file);
    for (auto& header : net::served_file_headers(content_type))
        reply.headers.push_back(std::move(header));
    return reply;
}

HttpResponse rest_serve_file(RestContext& context, HttpRequest const& request)
{
    // The query is read the way the server framework reads a query into a record with one required member.
    auto const count = request.query.count("path");
    if (count == 0)
        return HttpResponse::text(400, "Failed to deserialize query string: missing field `path`");
    if (count > 1)
        return HttpResponse::text(400, "Failed to deserialize query string: duplicate field `path`");
    std::filesystem::path const requested(request.query.find("path")->second);

    auto resolved = resolve_canonical(requested);
    if (!resolved)
        return rest_error(404, FILE_NOT_FOUND);
    if (!is_allowed_file_path(*resolved, *context.state))
        return rest_error(403, "Access denied: path not in allowed directories");
    auto file = net::FileSource::open(*resolved);
    if (!file)
        return rest_error(404, FILE_NOT_FOUND);
    return file_reply(*resolved, std::move(*file));
}

// The upload's body as the route reads it: the bytes in memory, or the file the server wrote them to as they
// arrived (a body past SPOOL_PAST_BYTES). The "file" part's content is tested, named and stored from where it
// lies, so a large upload is never held in memory whole.
class UploadBody {
public:
    explicit UploadBody(HttpRequest const& request)
        : m_memory(request.body)
        , m_file(request.body_file)
    {
    }

    net::MultipartReader reader(std::string_view boundary) const
    {
        if (m_file)
            return net::MultipartReader(m_file->descriptor(), m_file->size(), boundary);
        return net::MultipartReader(m_memory, boundary);
    }

    // The first `count` bytes of `content`, fewer when it is shorter.
    Result<std::string> leading(net::MultipartContent content, std::size_t count) const
    {
        count = static_cast<std::size_t>(std::min<std::uint64_t>(count, content.size));
        if (!m_file)
            return std::string(content.in(m_memory).substr(0, count));
        std::string bytes;
        TRY(net::read_at(m_file->descriptor(), content.offset, count, bytes));
        return bytes;
    }

    Result<std::string> stored_name(net::MultipartContent content, std::string_view extension) const
    {
        if (!m_file)
            return media_file_name(content.in(m_memory), extension);
        return media_file_name(m_file->descriptor(), content.offset, content.size, extension);
    }

    // Writes `content` to `target` through a temporary file beside it, so that no partial file ever stands under
    // the final name to be taken for one.
    Result<void> store(net::MultipartContent content, std::filesystem::path const& target) const
    {
        if (!m_file)
            return write_file_atomic(target, content.in(m_memory));
        return net::write_range_atomic(*m_file, content.offset, content.size, target);
    }

private:
    std::string_view m_memory;
    std::shared_ptr<net::SpoolFile> m_file;
};

// Where the content of the first part named "file" lies, or the refusal.
std::expected<net::MultipartContent, HttpResponse> read_upload_part(UploadBody const& body, std::string_view boundary)
{
    auto reader = body.reader(boundary);
    while (true) {
        auto head = reader.next_part();
        if (!head)
            return std::unexpected(rest_error(400, fmt::format("Invalid multipart body: {}", head.error())));
        if (!*head)
            return std::unexpected(rest_error(400, "Missing `file` field in multipart/form-data"));
        if ((*head)->name != FILE_FIELD)
            continue;
        auto content = reader.read_content();
        if (!content)
            return std::unexpected(rest_error(400, fmt::format("Failed to read file: {}", content.error())));
        return *content;
    }
}

// An upload whose announced body is past the route's ceiling: answered on its head as reading its file part
// would end, after the checks that come before that reading.
HttpResponse rest_upload_too_large(RestContext& context, HttpRequest const& request)
{
    auto const content_type = first_header(request.headers, "content-type");
    if (!content_type || !net::multipart_boundary(*content_type))
        return HttpResponse::text(400, "Invalid `boundary` for `multipart/form-data` request");
    if (!origin_allowed(*context.state, request))
        return rest_error(403, ORIGIN_DENIED);
    return rest_error(400, fmt::format("Failed to read file: {}", net::MULTIPART_PARSE_ERROR));
}

HttpResponse rest_upload_media(RestContext& context, HttpRequest const& request)
{
    auto const content_type = first_header(request.headers, "content-type");
    auto const boundary = content_type ? net::multipart_boundary(*content_type) : std::nullopt;
    if (!boundary)
        return HttpResponse::text(400, "Invalid `boundary` for `multipart/form-data` request");

    auto& state = *context.state;
    auto public_url = state.public_url().snapshot().value_or(std::nullopt);
    if (!is_allowed_origin(request.headers, public_url))
        return rest_error(403, ORIGIN_DENIED);

    UploadBody const body(request);
    auto content = read_upload_part(body, *boundary);
    if (!content)
        return std::move(content).error();
    if (content->size == 0)
        return rest_error(400, "Uploaded file is empty");
    if (content->size > MAX_UPLOAD_BYTES)
        return rest_error(400, fmt::format("File too large (max {} MB)", MAX_UPLOAD_BYTES / (1024 * 1024)));
    auto leading = body.leading(*content, SNIFFED_BYTES);
    if (!leading)
        return rest_error(500, fmt::format("Failed to read the uploaded file: {}", leading.error()));
    auto extension = sniff_image_ext(*leading);
    if (!extension) {
        return rest_error(400,
            "Unsupported file type — only JPEG, PNG, GIF, and WebP images are allowed (SVG and non-image files are rejected)");
    }

    auto file_name = body.stored_name(*content, *extension);
    if (!file_name)
        return rest_error(500, fmt::format("Failed to read the uploaded file: {}", file_name.error()));
    auto const media_dir = state.library_root_dir() / "media";
    if (auto created = make_directories(media_dir); !created)
        return rest_error(500, fmt::format("Failed to create media dir: {}", created.error()));
    auto const target = media_dir / *file_name;
    std::error_code error;
    // The same content always gets the same name, so a file already there holds these bytes.
    if (!std::filesystem::exists(std::filesystem::symlink_status(target, error))) {
        if (auto written = body.store(*content, target); !written)
            return rest_error(500, fmt::format("Failed to write file: {}", written.error()));
    }

    std::string base = public_url ? *public_url : context.api->base_url();
    while (base.ends_with('/'))
        base.pop_back();
    nlohmann::json reply = {
        { "filename", *file_name },
        { "ok", true },
        { "path", path_text(target) },
        { "url", fmt::format("{}/media/{}", base, *file_name) },
    };
    return json_reply(200, json::dump_json(reply));
}

HttpResponse cached_file_reply(std::filesystem::path const& resolved, std::shared_ptr<net::FileSource> file)
{
    auto reply = file_reply(resolved, std::move(file));
    reply.headers.emplace_back("Cache-Control", std::string(CACHE_CONTROL));
    return reply;
}

HttpResponse rest_serve_media_file(RestContext& context, HttpRequest const& request)
{
    auto& state = *context.state;
    if (!origin_allowed(state, request))
        return rest_error(403, ORIGIN_DENIED);
    std::string_view const filename = request.path_param("filename");
    if (filename.find_first_of("/\\") != std::string_view::npos || filename.starts_with('.'))
        return rest_error(400, "Invalid filename");

    auto const media_dir = state.library_root_dir() / "media";
    auto resolved = resolve_canonical(media_dir / std::filesystem::path(std::string(filename)));
    if (!resolved)
        return rest_error(404, FILE_NOT_FOUND);
    auto resolved_dir = resolve_canonical(media_dir);
    if (!resolved_dir)
        return rest_error(404, "Media dir not found");
    if (!path_within(*resolved, *resolved_dir))
        return rest_error(403, "Access denied");
    auto file = net::FileSource::open(*resolved);
    if (!file)
        return rest_error(404, FILE_NOT_FOUND);
    return cached_file_reply(*resolved, std::move(*file));
}

// The plain names of a path below the library: repeated "/" and inner "." segments fall away; nothing when the
// path is empty, absolute, begins with "." or holds "..".
std::optional<std::vector<std::string_view>> library_components(std::string_view relative)
{
    if (relative.starts_with('/'))
        return std::nullopt;
    std::vector<std::string_view> components;
    bool first = true;
    while (!relative.empty()) {
        auto const slash = relative.find('/');
        std::string_view const segment = relative.substr(0, slash);
        relative = slash == std::string_view::npos ? std::string_view {} : relative.substr(slash + 1);
        if (segment.empty())
            continue;
        if (segment == "..")
            return std::nullopt;
        if (segment == ".") {
            if (first)
                return std::nullopt;
            continue;
        }
        first = false;
        components.push_back(segment);
    }
    if (components.empty())
        return std::nullopt;
    return components;
}

HttpResponse rest_serve_library_file(RestContext& context, HttpRequest const& request)
{
    auto& state = *context.state;
    if (!origin_allowed(state, request))
        return rest_error(403, ORIGIN_DENIED);
    auto components = library_components(request.path_param("path"));
    if (!components)
        return rest_error(400, "Invalid path");

    auto const library_root = state.library_root_dir();
    auto resolved_root = resolve_canonical(library_root);
    if (!resolved_root)
        return rest_error(404, "Library root not found");
    auto target = library_root;
    for (auto component : *components)
        target /= std::filesystem::path(std::string(component));
    auto resolved = resolve_canonical(target);
    if (!resolved)
        return rest_error(404, FILE_NOT_FOUND);
    if (!path_within(*resolved, *resolved_root))
        return rest_error(403, "Access denied");
    auto file = net::FileSource::open(*resolved);
    if (!file)
        return rest_error(404, FILE_NOT_FOUND);
    return cached_file_reply(*resolved, std::move(*file));
}

}

void add_files_routes(RouteTable& table)
{
    table.add("GET", "/api/v1/files", KeyCheck::Required, rest_serve_file);
    table.add("POST", "/upload", KeyCheck::Required, rest_upload_media, UPLOAD_BODY_LIMIT, rest_upload_too_large,
        SPOOL_PAST_BYTES);
    table.add("GET", "/media/:filename", KeyCheck::Open, rest_serve_media_file);
    table.add("GET", "/library/*path", KeyCheck::Open, rest_serve_library_file);
}

}
