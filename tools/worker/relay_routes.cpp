// Routes that the application's REST server relays to the worker unchanged.
//
//   POST /run/{id}                      {any JSON object} -> {"ok": true, "flow_id", "run_id": "simple_{n}",
//                                       "status": "completed"}
//   GET  /runner/executions             {"executions": [{run_id, flow_id, source, status}], "total"}: the flow
//                                       runs the stand-in knows, oldest first (the query is recorded, not used)
//   GET  /runner/executions/{run_id}    one of them; 404 {"detail"} for an unknown run
//   GET  /v1/models                     {"object": "list", "data": [{id, object, created, owned_by}]}
//   POST /v1/chat/completions           {model, messages} -> a chat completion whose answer names the last
//                                       message's text; header x-zolta-flow: the model ("standin-chat" when
//                                       the body names none). Each completion is kept as a finished chat job.
//   POST /v1/images/generations         {model, prompt} -> {"created", "data": [{url, revised_prompt}]}; header
//                                       x-zolta-flow: the model ("standin-image" when the body names none)
//   GET  /v1/chat/jobs                  {"object": "list", "data": [jobs]}, oldest first
//   GET  /v1/chat/jobs/{job_id}         one job {id, object, status, model, result}; 404 {"error": {message,
//                                       type}} for an unknown job
// A POST body that is not a JSON object is refused with 422 {"detail"}.
//
// Test hooks:
//   POST /__standin/relay-replies       {"path": a request path such as "/run/abc", "replies": [reply, ...]}
//                                       queues replies that the next requests to exactly that path take, in
//                                       order, instead of the behaviour above (changing nothing). A reply is
//                                       {"status" (default 200); "body" (any JSON value, sent as JSON) or
//                                       "text" (sent as it is); "content_type" (replaces the default);
//                                       "headers": {name: value}; "cut_after": N (the whole length is
//                                       announced, then the connection closes after N bytes of the body)}
//   GET  /__standin/relay-requests      {"requests": [{"method", "path", "query": {name: [values]}, "body",
//                                       "content_type"}]}: what the routes above received, oldest first; "body"
//                                       is the parsed JSON, the raw text when it is not JSON, null when empty

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http_replies.h"
#include "routes.h"

namespace standin {

namespace {

struct ScriptedRelayReply {
    int status { 200 };
    std::string content;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::size_t> cut_after;
};

// The replies tests queued, the requests received and the chat jobs made.
class RelayRegistry {
public:
    void record_request(httplib::Request const& request)
    {
        nlohmann::json query = nlohmann::json::object();
        for (auto const& [name, value] : request.params)
            query[name].push_back(value);
        nlohmann::json body = nullptr;
        if (!request.body.empty()) {
            body = nlohmann::json::parse(request.body, nullptr, false);
            if (body.is_discarded())
                body = request.body;
        }
        std::lock_guard lock(m_mutex);
        m_requests.push_back({ { "method", request.method }, { "path", request.path }, { "query", query },
            { "body", body }, { "content_type", request.get_header_value("Content-Type") } });
    }

    nlohmann::json requests() const
    {
        std::lock_guard lock(m_mutex);
        return { { "requests", m_requests } };
    }

    void queue_replies(std::string const& path, std::vector<ScriptedRelayReply> replies)
    {
        std::lock_guard lock(m_mutex);
        auto& queued = m_scripted[path];
        for (auto& reply : replies)
            queued.push_back(std::move(reply));
    }

    std::optional<ScriptedRelayReply> take_scripted(std::string const& path)
    {
        std::lock_guard lock(m_mutex);
        auto found = m_scripted.find(path);
        if (found == m_scripted.end() || found->second.empty())
            return std::nullopt;
        ScriptedRelayReply reply = std::move(found->second.front());
        found->second.pop_front();
        return reply;
    }

    nlohmann::json add_chat_job(std::string const& id, std::string const& model, nlohmann::json result)
    {
        nlohmann::json job = { { "id", id }, { "object", "chat.job" }, { "status", "completed" }, { "model", model },
            { "result", std::move(result) } };
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(job);
        return job;
    }

    nlohmann::json chat_jobs() const
    {
        std::lock_guard lock(m_mutex);
        return m_jobs;
    }

    std::optional<nlohmann::json> chat_job(std::string const& id) const
    {
        std::lock_guard lock(m_mutex);
        for (auto const& job : m_jobs) {
            if (job["id"] == id)
                return job;
        }
        return std::nullopt;
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::deque<ScriptedRelayReply>> m_scripted;
    nlohmann::json m_requests = nlohmann::json::array();
    nlohmann::json m_jobs = nlohmann::json::array();
};

void send_scripted_relay_reply(httplib::Response& response, ScriptedRelayReply const& reply)
{
    response.status = reply.status;
    for (auto const& [name, value] : reply.headers)
        response.set_header(name, value);
    if (!reply.cut_after) {
        response.set_content(reply.content, reply.content_type.c_str());
        return;
    }
    auto const content = std::make_shared<std::string>(reply.content);
    std::size_t const cut = std::min(*reply.cut_after, content->size());
    response.set_content_provider(content->size(), reply.content_type.c_str(),
        [content, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset < cut)
                sink.write(content->data() + offset, cut - offset);
            return false;
        });
}

std::optional<std::vector<ScriptedRelayReply>> read_scripted_relay_replies(nlohmann::json const& list,
    httplib::Response& response)
{
    if (!list.is_array()) {
        reply_json(response, 422, { { "detail", "Field `replies` must be a list" } });
        return std::nullopt;
    }
    std::vector<ScriptedRelayReply> replies;
    for (auto const& entry : list) {
        if (!entry.is_object()) {
            reply_json(response, 422, { { "detail", "Each reply must be an object" } });
            return std::nullopt;
        }
        ScriptedRelayReply reply;
        reply.status = entry.value("status", 200);
        if (auto text = entry.find("text"); text != entry.end() && text->is_string()) {
            reply.content = text->get<std::string>();
            reply.content_type = "text/plain; charset=utf-8";
        } else {
            reply.content = json_text(entry.value("body", nlohmann::json::object()));
            reply.content_type = "application/json";
        }
        if (auto type = entry.find("content_type"); type != entry.end() && type->is_string())
            reply.content_type = type->get<std::string>();
        if (auto headers = entry.find("headers"); headers != entry.end() && headers->is_object()) {
            for (auto const& [name, value] : headers->items()) {
                if (value.is_string())
                    reply.headers.emplace_back(name, value.get<std::string>());
            }
        }
        if (auto cut = entry.find("cut_after"); cut != entry.end() && cut->is_number_unsigned())
            reply.cut_after = cut->get<std::size_t>();
        replies.push_back(std::move(reply));
    }
    return replies;
}

std::string relay_text_of(nlohmann::json const& body, char const* key, std::string fallback)
{
    auto found = body.find(key);
    return found != body.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// The text of the last message of a chat request, or "" when it has none.
std::string last_message_text(nlohmann::json const& body)
{
    auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array() || messages->empty())
        return "";
    return relay_text_of(messages->back(), "content", "");
}

nlohmann::json execution_of(RunSummary const& run)
{
    return { { "run_id", run.run_id }, { "flow_id", run.flow_id }, { "source", run.source },
        { "status", run_status_name(run.status) } };
}

// Registers a relayed route: the request is recorded, then answered by a queued reply or by `handle`.
template<typename Handler>
void relay_route(httplib::Server& server, std::shared_ptr<RelayRegistry> const& registry, bool is_get,
    char const* pattern, Handler handle)
{
    auto handler = [registry, handle](httplib::Request const& request, httplib::Response& response) {
        registry->record_request(request);
        if (auto scripted = registry->take_scripted(request.path)) {
            send_scripted_relay_reply(response, *scripted);
            return;
        }
        handle(request, response);
    };
    if (is_get)
        server.Get(pattern, handler);
    else
        server.Post(pattern, handler);
}

}

void register_relay_routes(httplib::Server& server, StandinState& state)
{
    auto registry = std::make_shared<RelayRegistry>();

    relay_route(server, registry, false, R"(/run/([^/]+))", [&state](httplib::Request const& request, httplib::Response& response) {
        auto body = read_json_object(request, response);
        if (!body)
            return;
        reply_json(response, 200,
            { { "ok", true }, { "flow_id", request.matches[1].str() }, { "run_id", state.next_id("simple") },
                { "status", "completed" } });
    });

    relay_route(server, registry, true, "/runner/executions", [&state](httplib::Request const&, httplib::Response& response) {
        nlohmann::json executions = nlohmann::json::array();
        for (auto const& run : state.list_runs())
            executions.push_back(execution_of(run));
        reply_json(response, 200, { { "executions", executions }, { "total", executions.size() } });
    });

    relay_route(server, registry, true, R"(/runner/executions/([^/]+))",
        [&state](httplib::Request const& request, httplib::Response& response) {
            std::string const run_id = request.matches[1].str();
            for (auto const& run : state.list_runs()) {
                if (run.run_id == run_id) {
                    reply_json(response, 200, execution_of(run));
                    return;
                }
            }
            reply_json(response, 404, { { "detail", "Execution not found: " + run_id } });
        });

    relay_route(server, registry, true, "/v1/models", [](httplib::Request const&, httplib::Response& response) {
        nlohmann::json models = nlohmann::json::array();
        for (char const* id : { "standin-chat", "standin-image" })
            models.push_back({ { "id", id }, { "object", "model" }, { "created", 0 }, { "owned_by", "zolta-standin" } });
        reply_json(response, 200, { { "object", "list" }, { "data", models } });
    });

    relay_route(server, registry, false, "/v1/chat/completions",
        [&state, registry](httplib::Request const& request, httplib::Response& response) {
            auto body = read_json_object(request, response);
            if (!body)
                return;
            std::string const model = relay_text_of(*body, "model", "standin-chat");
            nlohmann::json completion = {
                { "id", state.next_id("chatcmpl-standin") },
                { "object", "chat.completion" },
                { "created", 0 },
                { "model", model },
                { "choices",
                    nlohmann::json::array({ { { "index", 0 }, { "finish_reason", "stop" },
                        { "message", { { "role", "assistant" }, { "content", "Stand-in answer to: " + last_message_text(*body) } } } } }) },
            };
            registry->add_chat_job(state.next_id("chatjob"), model, completion);
            response.set_header("x-zolta-flow", model);
            reply_json(response, 200, completion);
        });

    relay_route(server, registry, false, "/v1/images/generations", [](httplib::Request const& request, httplib::Response& response) {
        auto body = read_json_object(request, response);
        if (!body)
            return;
        response.set_header("x-zolta-flow", relay_text_of(*body, "model", "standin-image"));
        nlohmann::json image = { { "url", "http://127.0.0.1/media/standin.png" },
            { "revised_prompt", relay_text_of(*body, "prompt", "") } };
        reply_json(response, 200, { { "created", 0 }, { "data", nlohmann::json::array({ image }) } });
    });

    relay_route(server, registry, true, "/v1/chat/jobs", [registry](httplib::Request const&, httplib::Response& response) {
        reply_json(response, 200, { { "object", "list" }, { "data", registry->chat_jobs() } });
    });

    relay_route(server, registry, true, R"(/v1/chat/jobs/([^/]+))", [registry](httplib::Request const& request, httplib::Response& response) {
        if (auto job = registry->chat_job(request.matches[1].str())) {
            reply_json(response, 200, *job);
            return;
        }
        reply_json(response, 404, { { "error", { { "message", "Chat job not found" }, { "type", "invalid_request_error" } } } });
    });

    server.Post("/__standin/relay-replies", [registry](httplib::Request const& request, httplib::Response& response) {
        auto body = read_json_object(request, response);
        if (!body)
            return;
        auto replies = read_scripted_relay_replies(body->value("replies", nlohmann::json()), response);
        if (!replies)
            return;
        registry->queue_replies(relay_text_of(*body, "path", ""), std::move(*replies));
        reply_json(response, 200, { { "ok", true } });
    });
    server.Get("/__standin/relay-requests", [registry](httplib::Request const&, httplib::Response& response) {
        reply_json(response, 200, registry->requests());
    });
}

}
