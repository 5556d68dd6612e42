// The stand-in update server. Usage: zolta-update-server [--host HOST] [--port PORT] [--parent-pid PID] (port 0,
// the default, lets the system choose). Prints "zolta-update-server listening on http://HOST:PORT" once it
// accepts connections and ends on SIGTERM or SIGINT, or when the process PID ends. It signs with a minisign
// key made fresh at every start; tests hand its public key to the application as the trusted one
// (ZOLTA_UPDATER_PUBLIC_KEY) and point the updater at it (ZOLTA_TEST_UPDATE_ENDPOINT in test builds).
//
// Update routes, as the application's updater calls them:
//   GET /api/config/app-update      the release document of the published release (the form is described in
//                                   src/platform/update_release.h), with a package URL on this server for
//                                   every platform key published; 204 while nothing is published
//   GET /packages/{platform}        the package of that platform key; 404 for one not published
//
// Test routes under /__standin/:
//   GET    /__standin/public-key    {"public_key": the base64 text of the minisign public-key file}
//   POST   /__standin/release       publishes a release, replacing the one before: {version, notes, pub_date,
//                                   packages: {platform key: package}}; 204. A package is {content (text) or
//                                   content_base64 or files: [{path, content, executable}] (zipped here, as a
//                                   self-contained folder's package), signature: "valid" (the default),
//                                   "plain" (valid, in minisign's older form that signs the bytes themselves),
//                                   "missing", "wrong" (over other bytes), "foreign" (by another key) or
//                                   "altered" (the trusted comment changed after signing), chunked: true (sent
//                                   without a length)}
//   DELETE /__standin/release       withdraws the release; 204
//   POST   /__standin/script        {route: "METHOD pattern", times, status, body}: the next requests of that
//                                   route get this answer instead; 204
//   GET    /__standin/requests      [{method, path}] in the order received

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <zip.h>

#include "core/crypto.h"
#include "minisign_signer.h"
#include "net/http_server.h"
#include "scripted_replies.h"
#include "standin_process.h"

namespace {

using zolta::net::HttpRequest;
using zolta::net::HttpResponse;
using zolta::net::HttpRouter;
using Json = nlohmann::json;

constexpr std::string_view ENDPOINT_PATH = "/api/config/app-update";

struct Package {
    std::string bytes;
    std::optional<std::string> signature;
    bool chunked { false };
};

struct Release {
    Json document;
    std::map<std::string, Package> packages;
};

struct Script {
    std::string route;
    std::uint64_t times { 1 };
    int status { 200 };
    std::string body;
};

// A zip archive of the given files, executable bits kept.
std::optional<std::string> zip_files(Json const& files)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* archive = buffer ? zip_open_from_source(buffer, ZIP_TRUNCATE, &error) : nullptr;
    if (!archive)
        return std::nullopt;
    zip_source_keep(buffer);
    // libzip reads the contents when the archive closes, so they stay here until then.
    std::deque<std::string> contents;
    for (auto const& file : files) {
        contents.push_back(file.value("content", ""));
        auto const& content = contents.back();
        zip_source_t* data = zip_source_buffer(archive, content.data(), content.size(), 0);
        auto index = data ? zip_file_add(archive, file.value("path", "").c_str(), data, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) {
            zip_discard(archive);
            zip_source_free(buffer);
            return std::nullopt;
        }
        auto mode = static_cast<std::uint32_t>(S_IFREG | (file.value("executable", false) ? 0755 : 0644));
        zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, mode << 16);
    }
    if (zip_close(archive) != 0 || zip_source_open(buffer) != 0) {
        zip_source_free(buffer);
        return std::nullopt;
    }
    zip_source_seek(buffer, 0, SEEK_END);
    auto size = zip_source_tell(buffer);
    zip_source_seek(buffer, 0, SEEK_SET);
    std::string bytes(static_cast<std::size_t>(size < 0 ? 0 : size), '\0');
    zip_source_read(buffer, bytes.data(), bytes.size());
    zip_source_close(buffer);
    zip_source_free(buffer);
    zip_error_fini(&error);
    return bytes;
}

class UpdateStandin {
public:
    UpdateStandin(standin::MinisignSigner signer, standin::MinisignSigner foreign)
        : m_signer(std::move(signer))
        , m_foreign(std::move(foreign))
    {
    }

    std::string public_key() const { return m_signer.public_key_text(); }

    // Answers an error text for a release that cannot be published.
    std::optional<std::string> publish(Json const& body)
    {
        if (!body.is_object() || !body.contains("version") || !body["version"].is_string())
            return "a release needs a version";
        Release release;
        release.document = { { "version", body["version"] }, { "notes", body.value("notes", Json(nullptr)) },
            { "pub_date", body.value("pub_date", Json(nullptr)) }, { "platforms", Json::object() } };
        auto const packages = body.value("packages", Json::object());
        for (auto const& [key, entry] : packages.items()) {
            Package package;
            if (entry.contains("files")) {
                auto zipped = zip_files(entry["files"]);
                if (!zipped)
                    return "the files cannot be zipped";
                package.bytes = std::move(*zipped);
            } else if (entry.contains("content_base64")) {
                auto decoded = zolta::base64_decode(entry.value("content_base64", ""));
                if (!decoded)
                    return "content_base64 is not base64";
                package.bytes = std::move(*decoded);
            } else {
                package.bytes = entry.value("content", "");
            }
            auto mode = entry.value("signature", "valid");
            if (mode == "valid")
                package.signature = m_signer.sign(package.bytes);
            else if (mode == "plain")
                package.signature = m_signer.sign(package.bytes, standin::MinisignSigner::Form::Plain);
            else if (mode == "wrong")
                package.signature = m_signer.sign(package.bytes + "?");
            else if (mode == "foreign")
                package.signature = m_foreign.sign(package.bytes);
            else if (mode == "altered")
                package.signature = m_signer.sign_with_altered_comment(package.bytes);
            else if (mode != "missing")
                return "unknown signature mode " + mode;
            package.chunked = entry.value("chunked", false);
            release.packages.emplace(key, std::move(package));
        }
        std::lock_guard lock(m_mutex);
        m_release = std::move(release);
        return std::nullopt;
    }

    void withdraw()
    {
        std::lock_guard lock(m_mutex);
        m_release.reset();
    }

    // The document with each package's address on this server, or nothing while no release is published.
    std::optional<Json> document(std::string const& base) const
    {
        std::lock_guard lock(m_mutex);
        if (!m_release)
            return std::nullopt;
        auto document = m_release->document;
        for (auto const& [key, package] : m_release->packages) {
            Json entry = { { "url", base + "/packages/" + key } };
            if (package.signature)
                entry["signature"] = *package.signature;
            document["platforms"][key] = std::move(entry);
        }
        return document;
    }

    std::optional<Package> package(std::string const& key) const
    {
        std::lock_guard lock(m_mutex);
        if (!m_release || !m_release->packages.contains(key))
            return std::nullopt;
        return m_release->packages.at(key);
    }

    void add_script(Script script) { m_scripts.add(std::move(script)); }

    std::optional<Script> take_script(std::string const& route) { return m_scripts.take(route); }

    void record(HttpRequest const& request)
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back({ { "method", request.method }, { "path", request.path } });
    }

    Json requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    standin::MinisignSigner m_signer;
    standin::MinisignSigner m_foreign;
    mutable std::mutex m_mutex;
    std::optional<Release> m_release;
    standin::ScriptedReplies<Script> m_scripts;
    Json m_requests = Json::array();
};

// The address the client used, so that package addresses lead back here.
std::string base_of(HttpRequest const& request)
{
    auto host = request.header("Host");
    return "http://" + std::string(host.value_or("127.0.0.1"));
}

void add_update_route(HttpRouter& router, UpdateStandin& standin, std::string pattern,
    std::function<HttpResponse(HttpRequest const&)> handler)
{
    auto route = "GET " + pattern;
    router.add("GET", std::move(pattern),
        [&standin, route = std::move(route), handler = std::move(handler)](HttpRequest const& request) {
            standin.record(request);
            if (auto script = standin.take_script(route))
                return HttpResponse::text(script->status, script->body, "application/json");
            return handler(request);
        });
}

void register_routes(HttpRouter& router, UpdateStandin& standin)
{
    add_update_route(router, standin, std::string(ENDPOINT_PATH), [&standin](HttpRequest const& request) {
        auto document = standin.document(base_of(request));
        if (!document)
            return HttpResponse::text(204, "");
        return HttpResponse::json(200, document->dump());
    });
    add_update_route(router, standin, "/packages/{platform}", [&standin](HttpRequest const& request) {
        auto package = standin.package(std::string(request.path_param("platform")));
        if (!package)
            return HttpResponse::text(404, "no such package");
        HttpResponse response = HttpResponse::text(200, package->bytes, "application/octet-stream");
        if (package->chunked) {
            response.body.clear();
            // The whole package waits in the stream at once, so the handler never waits for room.
            auto stream = zolta::net::open_stream({ .max_waiting_bytes = package->bytes.size() + 1 });
            stream.writer->try_write(package->bytes);
            stream.writer->finish();
            response.stream = std::move(stream.body);
        }
        return response;
    });

    router.add("GET", "/__standin/public-key",
        [&standin](HttpRequest const&) { return HttpResponse::json(200, Json { { "public_key", standin.public_key() } }.dump()); });
    router.add("POST", "/__standin/release", [&standin](HttpRequest const& request) {
        if (auto refused = standin.publish(Json::parse(request.body, nullptr, false)))
            return HttpResponse::text(400, *refused);
        return HttpResponse::text(204, "");
    });
    router.add("DELETE", "/__standin/release", [&standin](HttpRequest const&) {
        standin.withdraw();
        return HttpResponse::text(204, "");
    });
    router.add("POST", "/__standin/script", [&standin](HttpRequest const& request) {
        auto entry = Json::parse(request.body, nullptr, false);
        if (!entry.is_object() || !entry.contains("route"))
            return HttpResponse::text(400, "a script needs a route");
        standin.add_script({ .route = entry.value("route", ""), .times = entry.value("times", std::uint64_t { 1 }),
            .status = entry.value("status", 200), .body = entry.value("body", "") });
        return HttpResponse::text(204, "");
    });
    router.add("GET", "/__standin/requests",
        [&standin](HttpRequest const&) { return HttpResponse::json(200, standin.requests().dump()); });
}

}

int main(int argc, char** argv)
{
    auto options = standin::read_server_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: zolta-update-server [--host HOST] [--port PORT] [--parent-pid PID]\n");
        return 2;
    }
    auto const termination_signals = standin::block_termination_signals();

    auto signer = standin::MinisignSigner::generate();
    auto foreign = standin::MinisignSigner::generate();
    if (!signer || !foreign) {
        std::fprintf(stderr, "zolta-update-server: cannot make a signing key\n");
        return 1;
    }
    UpdateStandin standin(std::move(*signer), std::move(*foreign));
    HttpRouter router;
    register_routes(router, standin);

    auto server = zolta::net::HttpServer::start({ .host = options->host, .port = options->port,
                                                    .max_body_bytes = 64 * 1024 * 1024 },
        std::move(router));
    if (!server) {
        std::fprintf(stderr, "zolta-update-server: %s\n", server.error().c_str());
        return 1;
    }
    standin::watch_parent_in_background(options->parent_pid);

    std::printf("zolta-update-server listening on http://%s:%u\n", options->host.c_str(),
        static_cast<unsigned>((*server)->port()));
    std::fflush(stdout);

    standin::wait_for_termination(termination_signals);
    (*server)->stop();
    return 0;
}
