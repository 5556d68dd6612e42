// Routes the interface calls straight from its page for flow reviews, covers, folders and proxies, and the
// routes on which it posts the outcome of an outside agent's request.
//
//   GET  /runner/flows/{flow_id}          the flow document (the user's copy, else the built-in one); 404
//                                         {"detail"}
//   GET  /runner/flows/{flow_id}/review   {name, trust: {source} or null, file_hash, sites: [{host}],
//                                         dynamic_urls: [{node_id, url}], js: {count}, files: {reads, writes,
//                                         uploads, downloads} (node ids), cookies, sensitive_hits: [{node_id,
//                                         url, group}], sec_warnings: []}, read from the flow's nodes: sites are
//                                         the hosts of fixed addresses of browser_session, goto and new_tab
//                                         nodes, dynamic addresses those holding a "{{" reference, sensitive
//                                         hits the fixed addresses of account-security pages that the settings
//                                         file's guard would stop (sensitive_pages.h); eval_js and
//                                         wait_for_function count as script; read_from_txt and
//                                         read_from_excel read files, save_to_file and save_to_excel write
//                                         them, upload_file and upload_via_chooser upload, download_file
//                                         downloads; the cookie nodes set "cookies". file_hash is the SHA-256
//                                         of the user's file, which approvals are bound to
//   POST /runner/flows/{flow_id}/cover    {profile_id, url, headless} -> {"path"}: a picture of the page (the
//                                         url, else the flow's first fixed address) saved as the flow's
//                                         captured cover "flow-covers/{flow_id}.jpg" beside the flows folder
//   GET  /system/allowed-folders          {granted: [{path, raw, active, reason}], defaults: [path]}: the
//                                         settings file's "allowed_folders" (QUORVEX_SETTINGS_PATH), inactive
//                                         with a reason when the folder is gone; defaults are the media and
//                                         flows folders the stand-in writes to without a grant
//   POST /runner/proxies/test             {proxy_id} or {protocol, server, username, password} -> {ok: false,
//                                         error_code, message}: the stand-in has no network beyond this
//                                         machine, so it checks the proxy's form (and that a saved proxy
//                                         exists) and says plainly that it cannot test it
//   POST /runner/flows/{slug}/store-update-result, /runner/flows/{slug}/store-install-result,
//        /runner/flows/{flow_id}/approve-result, /runner/proxies/change-result, /runner/profiles/notes-result
//                                         {request_id, status, ...} -> {"ok": true}; 422 {"detail"} without a
//                                         request_id and status
//
// Test hook:
//   GET  /__standin/agent-outcomes        {"outcomes": [{"path", "body"}]}: the outcomes posted, oldest first

#include <charconv>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "core/crypto.h"
#include "core/files.h"
#include "flow_documents.h"
#include "http_replies.h"
#include "page_picture.h"
#include "routes.h"
#include "sensitive_pages.h"

namespace standin {

namespace fs = std::filesystem;

namespace {

std::string member_text(nlohmann::json const& object, char const* key)
{
    if (!object.is_object())
        return {};
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

nlohmann::json nodes_of(nlohmann::json const& flow)
{
    if (!flow.is_object() || !flow.contains("nodes") || !flow["nodes"].is_array())
        return nlohmann::json::array();
    return flow["nodes"];
}

nlohmann::json read_settings(StandinConfig const& config)
{
    if (config.settings_path.empty())
        return nlohmann::json::object();
    auto text = zolta::read_file(config.settings_path);
    if (!text)
        return nlohmann::json::object();
    auto settings = nlohmann::json::parse(*text, nullptr, false);
    return settings.is_object() ? settings : nlohmann::json::object();
}

nlohmann::json review_of(StandinState& state, std::string const& flow_id, nlohmann::json const& flow)
{
    std::set<std::string> hosts;
    nlohmann::json sites = nlohmann::json::array();
    nlohmann::json dynamic_urls = nlohmann::json::array();
    nlohmann::json reads = nlohmann::json::array(), writes = nlohmann::json::array(), uploads = nlohmann::json::array(),
                   downloads = nlohmann::json::array();
    unsigned scripts = 0;
    bool cookies = false;
    for (auto const& node : nodes_of(flow)) {
        std::string const type = member_text(node, "type");
        std::string const node_id = member_text(node, "id");
        nlohmann::json const params = node.is_object() && node.contains("params") ? node["params"] : nlohmann::json::object();
        if (type == "browser_session" || type == "goto" || type == "new_tab") {
            std::string const url = member_text(params, "url");
            if (url.find("{{") != std::string::npos) {
                dynamic_urls.push_back({ { "node_id", node_id }, { "url", url } });
            } else if (auto page = parse_page_address(url); page && hosts.insert(page->host).second) {
                sites.push_back({ { "host", page->host } });
            }
        }
        if (type == "eval_js" || type == "wait_for_function")
            ++scripts;
        if (type == "read_from_txt" || type == "read_from_excel")
            reads.push_back(node_id);
        if (type == "save_to_file" || type == "save_to_excel")
            writes.push_back(node_id);
        if (type == "upload_file" || type == "upload_via_chooser")
            uploads.push_back(node_id);
        if (type == "download_file")
            downloads.push_back(node_id);
        if (type == "get_cookies" || type == "set_cookies" || type == "clear_cookies")
            cookies = true;
    }

    std::string name = member_text(flow, "title");
    if (name.empty())
        name = flow_id;
    auto trust = read_trust_record(state.config(), flow_id);
    auto hash = user_flow_hash(state.config(), flow_id);
    if (!hash) {
        if (auto path = flow_file_path(state.config(), flow_id)) {
            if (auto bytes = zolta::read_file(*path))
                hash = zolta::sha256_hex(*bytes);
        }
    }
    return {
        { "flow_id", flow_id },
        { "name", name },
        { "trust", trust ? nlohmann::json { { "source", trust->source }, { "state", trust->state } } : nlohmann::json(nullptr) },
        { "file_hash", hash.value_or("") },
        { "sites", std::move(sites) },
        { "dynamic_urls", std::move(dynamic_urls) },
        { "js", { { "count", scripts } } },
        { "files", { { "reads", std::move(reads) }, { "writes", std::move(writes) }, { "uploads", std::move(uploads) }, { "downloads", std::move(downloads) } } },
        { "cookies", cookies },
        { "sensitive_hits", sensitive_hits(nodes_of(flow), flow_id, read_settings(state.config())) },
        { "sec_warnings", nlohmann::json::array() },
    };
}

// The first fixed web address a flow opens, or "about:blank".
std::string first_address(nlohmann::json const& flow)
{
    for (auto const& node : nodes_of(flow)) {
        std::string const url = node.is_object() && node.contains("params") ? member_text(node["params"], "url") : std::string();
        if (!url.empty() && url.find("{{") == std::string::npos)
            return url;
    }
    return "about:blank";
}

nlohmann::json allowed_folders(StandinConfig const& config)
{
    nlohmann::json granted = nlohmann::json::array();
    nlohmann::json const settings = read_settings(config);
    if (auto folders = settings.find("allowed_folders"); folders != settings.end() && folders->is_array()) {
        for (auto const& entry : *folders) {
            if (!entry.is_string())
                continue;
            std::string const raw = entry.get<std::string>();
            std::error_code error;
            bool const active = fs::is_directory(raw, error);
            fs::path const canonical = active ? fs::weakly_canonical(raw, error) : fs::path(raw);
            granted.push_back({ { "path", error ? raw : canonical.string() }, { "raw", raw }, { "active", active },
                { "reason", active ? nlohmann::json(nullptr) : nlohmann::json("Không tìm thấy thư mục này nữa") } });
        }
    }
    nlohmann::json defaults = nlohmann::json::array();
    for (auto const& folder : { config.media_dir, config.flows_dir }) {
        if (!folder.empty())
            defaults.push_back(folder.string());
    }
    return { { "granted", std::move(granted) }, { "defaults", std::move(defaults) } };
}

bool is_host_and_port(std::string_view server)
{
    auto const colon = server.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    auto const port_text = server.substr(colon + 1);
    unsigned port = 0;
    auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    return !port_text.empty() && error == std::errc() && end == port_text.data() + port_text.size() && port > 0 && port <= 65535;
}

nlohmann::json proxy_test(StandinConfig const& config, nlohmann::json const& body)
{
    auto failed = [](char const* code, std::string message) {
        return nlohmann::json { { "ok", false }, { "error_code", code }, { "message", std::move(message) } };
    };
    std::string server = member_text(body, "server");
    if (auto proxy_id = member_text(body, "proxy_id"); !proxy_id.empty()) {
        nlohmann::json const settings = read_settings(config);
        auto proxies = settings.find("proxies");
        bool found = false;
        if (proxies != settings.end() && proxies->is_array()) {
            for (auto const& proxy : *proxies) {
                if (member_text(proxy, "id") == proxy_id) {
                    server = member_text(proxy, "server");
                    found = true;
                }
            }
        }
        if (!found)
            return failed("proxy_not_found", "Không tìm thấy proxy: " + proxy_id);
    }
    if (!is_host_and_port(server))
        return failed("invalid_server", "Địa chỉ proxy phải có dạng host:port.");
    return failed("standin_no_network",
        "Bộ chạy thay thế đi kèm Zolta không có mạng ra ngoài nên không kiểm tra được proxy " + server + ".");
}

class OutcomeLog {
public:
    void add(std::string path, nlohmann::json body)
    {
        std::lock_guard lock(m_mutex);
        m_outcomes.push_back({ { "path", std::move(path) }, { "body", std::move(body) } });
    }

    nlohmann::json all() const
    {
        std::lock_guard lock(m_mutex);
        return { { "outcomes", m_outcomes } };
    }

private:
    mutable std::mutex m_mutex;
    nlohmann::json m_outcomes = nlohmann::json::array();
};

void handle_outcome(OutcomeLog& log, httplib::Request const& request, httplib::Response& response)
{
    auto body = read_json_object(request, response);
    if (!body)
        return;
    if (member_text(*body, "request_id").empty() || member_text(*body, "status").empty()) {
        reply_json(response, 422, { { "detail", "Fields `request_id` and `status` must be non-empty texts" } });
        return;
    }
    log.add(request.path, std::move(*body));
    reply_json(response, 200, { { "ok", true } });
}

}

void register_interface_routes(httplib::Server& server, StandinState& state)
{
    server.Get(R"(/runner/flows/([^/]+))", [&state](httplib::Request const& request, httplib::Response& response) {
        std::string const flow_id = request.matches[1];
        auto flow = load_flow_document(state.config(), flow_id);
        if (!flow) {
            reply_json(response, 404, { { "detail", "Flow not found: " + flow_id } });
            return;
        }
        reply_json(response, 200, *flow);
    });

    server.Get(R"(/runner/flows/([^/]+)/review)", [&state](httplib::Request const& request, httplib::Response& response) {
        std::string const flow_id = request.matches[1];
        auto flow = load_flow_document(state.config(), flow_id);
        if (!flow) {
            reply_json(response, 404, { { "detail", "Flow not found: " + flow_id } });
            return;
        }
        reply_json(response, 200, review_of(state, flow_id, *flow));
    });

    server.Post(R"(/runner/flows/([^/]+)/cover)", [&state](httplib::Request const& request, httplib::Response& response) {
        std::string const flow_id = request.matches[1];
        auto body = read_json_object(request, response);
        if (!body)
            return;
        auto flow = load_flow_document(state.config(), flow_id);
        std::string url = member_text(*body, "url");
        if (!flow && url.empty()) {
            reply_json(response, 404, { { "detail", "Flow not found: " + flow_id } });
            return;
        }
        if (url.empty())
            url = first_address(*flow);
        auto folder = covers_dir(state.config());
        if (!folder || !is_flow_id(flow_id)) {
            reply_json(response, folder ? 422 : 500, { { "detail", folder ? "Invalid flow id" : "No flows folder was given to the worker" } });
            return;
        }
        auto const target = *folder / (flow_id + ".jpg");
        auto written = zolta::make_directories(*folder);
        if (written)
            written = zolta::write_file_atomic(target, page_picture_png(url));
        if (!written) {
            reply_json(response, 500, { { "detail", "Cannot write the cover: " + written.error() } });
            return;
        }
        reply_json(response, 200, { { "path", target.string() } });
    });

    server.Get("/system/allowed-folders", [&state](httplib::Request const&, httplib::Response& response) {
        reply_json(response, 200, allowed_folders(state.config()));
    });

    server.Post("/runner/proxies/test", [&state](httplib::Request const& request, httplib::Response& response) {
        auto body = read_json_object(request, response);
        if (!body)
            return;
        reply_json(response, 200, proxy_test(state.config(), *body));
    });

    auto log = std::make_shared<OutcomeLog>();
    auto outcome = [log](httplib::Request const& request, httplib::Response& response) { handle_outcome(*log, request, response); };
    server.Post(R"(/runner/flows/([^/]+)/store-update-result)", outcome);
    server.Post(R"(/runner/flows/([^/]+)/store-install-result)", outcome);
    server.Post(R"(/runner/flows/([^/]+)/approve-result)", outcome);
    server.Post("/runner/proxies/change-result", outcome);
    server.Post("/runner/profiles/notes-result", outcome);
    server.Get("/__standin/agent-outcomes", [log](httplib::Request const&, httplib::Response& response) {
        reply_json(response, 200, log->all());
    });
}

}
