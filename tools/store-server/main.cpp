// The stand-in store server. Usage: zolta-store-server [--host HOST] [--port PORT] [--parent-pid PID] (port 0,
// the default, lets the system choose). Prints "zolta-store-server listening on http://HOST:PORT" once it accepts
// connections and ends on SIGTERM or SIGINT, or when the process PID ends.
//
// Store routes, as the application calls them:
//   GET  /api/store/flows                     {"flows": [summary]}, in the order the flows were published
//   GET  /api/store/flows/{slug}              the flow's detail; 404 for an unknown slug
//   GET  /api/store/flows/{slug}/download     a signed package of the newest version, or of ?version=; 401
//                                             without a session cookie "zolta_session=...", 404 for an unknown
//                                             flow or version
//   POST /api/store/flows/check-updates       {"flows": [{slug, version}]} -> {"updates": [...]} for every known
//                                             flow whose newest version differs from the one given
//   GET  /covers/{name}?type=T&size=N         N bytes (default 16) with Content-Type T (none when T is absent); the
//                                             bytes begin with the signature of the picture format T names (JPEG,
//                                             PNG, GIF, WebP), or with none given &text=1 or another type
// Failed replies carry {"statusMessage", "data": {"code"}}.
//
// Test routes under /__standin/:
//   POST /__standin/flows          publishes a flow (replacing one of the same slug): {slug, name, description,
//                                  category, updated_at, cover_image_url, maintenance, preview, versions:
//                                  [{version, changelog, published_at, can_update, flow}] newest first}; 204
//   POST /__standin/script         one script or a list: {route: "METHOD pattern", times, status, body (text) or
//                                  json (any value), content_type, headers ({name: value})}; the next requests of
//                                  that route get it (a redirect is a status 3xx with a Location header); 204
//   POST /__standin/sign           {payload: text} -> {signed_payload, signature, key_id, signed_hash} made with
//                                  the stand-in's key over exactly those bytes
//   GET  /__standin/signing-key    {public_key_pem, key_id}
//   GET  /__standin/requests       [{method, path, query, cookie, body}] in the order received

#include <cctype>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/crypto.h"
#include "net/http_server.h"
#include "scripted_replies.h"
#include "standin_process.h"

namespace {

using zolta::net::HttpRequest;
using zolta::net::HttpResponse;
using zolta::net::HttpRouter;
using Json = nlohmann::json;

constexpr std::string_view STORE_FLOW_KIND = "zolta-store-flow/v1";
constexpr std::string_view SESSION_COOKIE_PREFIX = "zolta_session=";

// The stand-in's signing key, made fresh at every start so that no private key is ever stored anywhere.
class SigningKey {
public:
    static std::optional<SigningKey> generate()
    {
        EVP_PKEY* key = nullptr;
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        if (!context || EVP_PKEY_keygen_init(context) != 1 || EVP_PKEY_keygen(context, &key) != 1) {
            EVP_PKEY_CTX_free(context);
            return std::nullopt;
        }
        EVP_PKEY_CTX_free(context);
        SigningKey made;
        made.m_key.reset(key);
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, key);
        char* data = nullptr;
        long const length = BIO_get_mem_data(bio, &data);
        made.m_public_pem.assign(data, static_cast<std::size_t>(length));
        BIO_free(bio);
        made.m_key_id = "standin-" + zolta::sha256_hex(made.m_public_pem).substr(0, 20);
        return made;
    }

    std::string const& public_pem() const { return m_public_pem; }
    std::string const& key_id() const { return m_key_id; }

    std::string sign(std::string_view message) const
    {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        std::string signature(64, '\0');
        std::size_t length = signature.size();
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, m_key.get());
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
            reinterpret_cast<unsigned char const*>(message.data()), message.size());
        EVP_MD_CTX_free(context);
        signature.resize(length);
        return signature;
    }

    // The reply of the download route for these payload bytes.
    Json package(std::string_view payload) const
    {
        return { { "signed_payload", zolta::base64_encode(payload) },
            { "signature", zolta::base64url_encode_unpadded(sign(payload)) }, { "key_id", m_key_id },
            { "signed_hash", zolta::sha256_hex(payload) } };
    }

private:
    struct KeyFree {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    std::unique_ptr<EVP_PKEY, KeyFree> m_key;
    std::string m_public_pem;
    std::string m_key_id;
};

struct Script {
    std::string route;
    std::uint64_t times { 1 };
    int status { 200 };
    std::string body;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers {};
};

class StoreStandin {
public:
    explicit StoreStandin(SigningKey key)
        : m_key(std::move(key))
    {
    }

    SigningKey const& key() const { return m_key; }

    void publish(Json flow)
    {
        std::lock_guard lock(m_mutex);
        auto slug = flow.value("slug", "");
        for (auto& known : m_flows) {
            if (known.value("slug", "") == slug) {
                known = std::move(flow);
                return;
            }
        }
        m_flows.push_back(std::move(flow));
    }

    std::optional<Json> find(std::string_view slug) const
    {
        std::lock_guard lock(m_mutex);
        for (auto const& known : m_flows) {
            if (known.value("slug", "") == slug)
                return known;
        }
        return std::nullopt;
    }

    std::vector<Json> flows() const
    {
        std::lock_guard lock(m_mutex);
        return m_flows;
    }

    void add_script(Script script) { m_scripts.add(std::move(script)); }

    std::optional<Script> take_script(std::string const& route) { return m_scripts.take(route); }

    void record(HttpRequest const& request)
    {
        Json query = Json::array();
        for (auto const& [name, value] : request.query)
            query.push_back({ name, value });
        auto cookie = request.header("Cookie");
        std::lock_guard lock(m_mutex);
        m_requests.push_back({ { "method", request.method }, { "path", request.path }, { "query", query },
            { "cookie", cookie ? Json(std::string(*cookie)) : Json(nullptr) }, { "body", request.body } });
    }

    Json requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    SigningKey m_key;
    mutable std::mutex m_mutex;
    std::vector<Json> m_flows;
    standin::ScriptedReplies<Script> m_scripts;
    Json m_requests = Json::array();
};

HttpResponse json_reply(int status, Json const& body)
{
    return HttpResponse::json(status, body.dump());
}

HttpResponse error_reply(int status, std::string_view message, std::string_view code)
{
    return json_reply(status, { { "statusMessage", message }, { "data", { { "code", code } } } });
}

Json summary_of(Json const& flow)
{
    auto const& versions = flow.value("versions", Json::array());
    return { { "slug", flow.value("slug", "") }, { "name", flow.value("name", "") },
        { "description", flow.value("description", Json(nullptr)) }, { "category", flow.value("category", "") },
        { "latest_version", versions.empty() ? "" : versions.front().value("version", "") },
        { "updated_at", flow.value("updated_at", "") },
        { "cover_image_url", flow.value("cover_image_url", Json(nullptr)) },
        { "maintenance", flow.value("maintenance", Json(nullptr)) } };
}

Json detail_of(Json const& flow)
{
    Json versions = Json::array();
    for (auto const& version : flow.value("versions", Json::array()))
        versions.push_back({ { "version", version.value("version", "") },
            { "changelog", version.value("changelog", Json(nullptr)) },
            { "published_at", version.value("published_at", "") } });
    return { { "slug", flow.value("slug", "") }, { "name", flow.value("name", "") },
        { "description", flow.value("description", Json(nullptr)) }, { "category", flow.value("category", "") },
        { "updated_at", flow.value("updated_at", "") }, { "versions", versions },
        { "cover_image_url", flow.value("cover_image_url", Json(nullptr)) },
        { "preview", flow.value("preview", Json(nullptr)) } };
}

bool has_session(HttpRequest const& request)
{
    auto cookie = request.header("Cookie");
    if (!cookie)
        return false;
    auto const found = cookie->find(SESSION_COOKIE_PREFIX);
    return found != std::string_view::npos && found + SESSION_COOKIE_PREFIX.size() < cookie->size();
}

using StoreHandler = std::function<HttpResponse(HttpRequest const&)>;

// A store route: logged, and answered by the first script queued for it when there is one.
void add_store_route(HttpRouter& router, StoreStandin& standin, std::string method, std::string pattern,
    StoreHandler handler)
{
    auto route = method + " " + pattern;
    router.add(std::move(method), std::move(pattern),
        [&standin, route = std::move(route), handler = std::move(handler)](HttpRequest const& request) {
            standin.record(request);
            if (auto script = standin.take_script(route)) {
                auto response = HttpResponse::text(script->status, script->body,
                    script->content_type.empty() ? "application/json" : script->content_type);
                for (auto const& [name, value] : script->headers)
                    response.with_header(name, value);
                return response;
            }
            return handler(request);
        });
}

// The leading bytes of a picture of the format a media type names (matched loosely, as the tests write it in
// any case and with parameters); empty for any other type.
std::string picture_signature(std::string_view media_type)
{
    std::string lowered;
    for (char c : media_type.substr(0, media_type.find(';')))
        lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lowered == "image/jpeg" || lowered == "image/jpg")
        return "\xFF\xD8\xFF\xE0";
    if (lowered == "image/png")
        return std::string("\x89PNG\r\n\x1A\n", 8);
    if (lowered == "image/gif")
        return "GIF89a";
    if (lowered == "image/webp")
        return "RIFFxxxxWEBP";
    return "";
}

void register_store_routes(HttpRouter& router, StoreStandin& standin)
{
    add_store_route(router, standin, "GET", "/api/store/flows", [&standin](HttpRequest const&) {
        Json flows = Json::array();
        for (auto const& flow : standin.flows())
            flows.push_back(summary_of(flow));
        return json_reply(200, { { "flows", flows } });
    });
    add_store_route(router, standin, "POST", "/api/store/flows/check-updates", [&standin](HttpRequest const& request) {
        auto body = Json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("flows") || !body["flows"].is_array())
            return error_reply(400, "Bad request", "bad_request");
        Json updates = Json::array();
        for (auto const& installed : body["flows"]) {
            auto flow = standin.find(installed.value("slug", ""));
            if (!flow || flow->value("versions", Json::array()).empty())
                continue;
            auto const& newest = (*flow)["versions"].front();
            if (newest.value("version", "") == installed.value("version", ""))
                continue;
            Json update = { { "slug", installed.value("slug", "") }, { "latest_version", newest.value("version", "") },
                { "changelog", newest.value("changelog", Json(nullptr)) },
                { "published_at", newest.value("published_at", "") } };
            if (newest.contains("can_update"))
                update["can_update"] = newest["can_update"];
            updates.push_back(std::move(update));
        }
        return json_reply(200, { { "updates", updates } });
    });
    add_store_route(router, standin, "GET", "/api/store/flows/{slug}", [&standin](HttpRequest const& request) {
        auto flow = standin.find(request.path_param("slug"));
        if (!flow)
            return error_reply(404, "Flow not found", "not_found");
        return json_reply(200, detail_of(*flow));
    });
    add_store_route(router, standin, "GET", "/api/store/flows/{slug}/download", [&standin](HttpRequest const& request) {
        if (!has_session(request))
            return error_reply(401, "Unauthorized", "unauthorized");
        auto flow = standin.find(request.path_param("slug"));
        if (!flow)
            return error_reply(404, "Flow not found", "not_found");
        auto const wanted = request.query_value("version");
        for (auto const& version : flow->value("versions", Json::array())) {
            if (wanted && version.value("version", "") != *wanted)
                continue;
            Json const payload = { { "slug", flow->value("slug", "") }, { "version", version.value("version", "") },
                { "kind", STORE_FLOW_KIND }, { "flow", version.value("flow", Json::object()) } };
            return json_reply(200, standin.key().package(payload.dump()));
        }
        return error_reply(404, "Version not found", "not_found");
    });
    add_store_route(router, standin, "GET", "/covers/{name}", [](HttpRequest const& request) {
        std::size_t size = 16;
        if (auto text = request.query_value("size"))
            (void)std::from_chars(text->data(), text->data() + text->size(), size);
        auto type = request.query_value("type");
        std::string body(size, 'x');
        if (type && !request.query_value("text")) {
            auto const signature = picture_signature(*type).substr(0, size);
            body.replace(0, signature.size(), signature);
        }
        return HttpResponse::text(200, std::move(body), type ? std::string(*type) : "");
    });
}

void register_control_routes(HttpRouter& router, StoreStandin& standin)
{
    router.add("POST", "/__standin/flows", [&standin](HttpRequest const& request) {
        auto flow = Json::parse(request.body, nullptr, false);
        if (!flow.is_object() || !flow.contains("slug"))
            return HttpResponse::text(400, "a flow needs a slug");
        standin.publish(std::move(flow));
        return HttpResponse::text(204, "");
    });
    router.add("POST", "/__standin/script", [&standin](HttpRequest const& request) {
        auto parsed = Json::parse(request.body, nullptr, false);
        if (parsed.is_discarded())
            return HttpResponse::text(400, "the script is not JSON");
        auto entries = parsed.is_array() ? parsed : Json::array({ parsed });
        for (auto const& entry : entries) {
            if (!entry.is_object() || !entry.contains("route"))
                return HttpResponse::text(400, "a script needs a route");
            Script script { .route = entry.value("route", ""),
                .times = entry.value("times", std::uint64_t { 1 }),
                .status = entry.value("status", 200),
                .body = entry.contains("json") ? entry["json"].dump() : entry.value("body", ""),
                .content_type = entry.value("content_type", "") };
            if (auto headers = entry.find("headers"); headers != entry.end() && headers->is_object()) {
                for (auto const& [name, value] : headers->items()) {
                    if (value.is_string())
                        script.headers.emplace_back(name, value.get<std::string>());
                }
            }
            standin.add_script(std::move(script));
        }
        return HttpResponse::text(204, "");
    });
    router.add("POST", "/__standin/sign", [&standin](HttpRequest const& request) {
        auto parsed = Json::parse(request.body, nullptr, false);
        if (!parsed.is_object() || !parsed.contains("payload") || !parsed["payload"].is_string())
            return HttpResponse::text(400, "sign needs a payload text");
        return json_reply(200, standin.key().package(parsed["payload"].get<std::string>()));
    });
    router.add("GET", "/__standin/signing-key", [&standin](HttpRequest const&) {
        return json_reply(200, { { "public_key_pem", standin.key().public_pem() }, { "key_id", standin.key().key_id() } });
    });
    router.add("GET", "/__standin/requests",
        [&standin](HttpRequest const&) { return json_reply(200, standin.requests()); });
}

}

int main(int argc, char** argv)
{
    auto options = standin::read_server_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: zolta-store-server [--host HOST] [--port PORT] [--parent-pid PID]\n");
        return 2;
    }

    auto const termination_signals = standin::block_termination_signals();

    auto key = SigningKey::generate();
    if (!key) {
        std::fprintf(stderr, "zolta-store-server: cannot make a signing key\n");
        return 1;
    }
    StoreStandin standin(std::move(*key));
    HttpRouter router;
    register_control_routes(router, standin);
    register_store_routes(router, standin);

    auto server = zolta::net::HttpServer::start({ .host = options->host, .port = options->port,
                                                    .max_body_bytes = 16 * 1024 * 1024 },
        std::move(router));
    if (!server) {
        std::fprintf(stderr, "zolta-store-server: %s\n", server.error().c_str());
        return 1;
    }
    standin::watch_parent_in_background(options->parent_pid);

    std::printf("zolta-store-server listening on http://%s:%u\n", options->host.c_str(),
        static_cast<unsigned>((*server)->port()));
    std::fflush(stdout);

    standin::wait_for_termination(termination_signals);
    (*server)->stop();
    return 0;
}
