// Routes that the application's REST server relays to the worker unchanged.
//
//   POST /run/{id}                      {vars, profile_id, profile_* ...} -> the flow of that id (flows folder,
//                                       else the built-in one) runs to its end, recorded in the run history with
//                                       the source "api": {"ok", "flow_id", "run_id": "simple_{n}", "status":
//                                       "completed" or "failed", "error", "output"}; the review refusal for a
//                                       flow the user has not approved. An id without a flow file is answered
//                                       {"ok": true, "flow_id", "run_id", "status": "completed"} at once
//   GET  /runner/executions             the run history's page for the query (execution_routes.cpp)
//   GET  /runner/executions/{run_id}    one run of it with its events; 404 {"detail"} for an unknown run
//   GET  /v1/models                     {"object": "list", "data": [{id, object, created, owned_by, surface,
//                                       zolta_flow}]}: "standin-chat" (surface "chat") and "standin-image"
//                                       ("image"), each naming the shipped flow of its kind as the flow that
//                                       answers for it, so the model list links to flows that exist
//   POST /v1/chat/completions           {model, messages} -> a chat completion whose answer names the last
//                                       message's text; header x-zolta-flow: the model ("standin-chat" when
//                                       the body names none). Each completion is kept as a finished chat job.
//                                       With "stream": true the same answer comes as an event stream of
//                                       chunks (chat_stream.cpp lists its knobs).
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
//                                       order, instead of the behaviour above (changing nothing);
//                                       scripted_replies.h describes a reply
//   GET  /__standin/relay-requests      {"requests": [{"method", "path", "query": {name: [values]}, "body",
//                                       "content_type", "client_port"}]}: what the routes above received,
//                                       oldest first; "body" is the parsed JSON, the raw text when it is not
//                                       JSON, null when empty; "client_port" is the port of the client's end of
//                                       the connection, the same for requests that came on one connection

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chat_stream.h"
#include "flow_documents.h"
#include "http_replies.h"
#include "routes.h"
#include "scripted_replies.h"
#include "stream_script.h"

namespace standin {

namespace {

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
            { "body", body }, { "content_type", request.get_header_value("Content-Type") },
            { "client_port", request.remote_port } });
    }

    nlohmann::json requests() const
    {
        std::lock_guard lock(m_mutex);
        return { { "requests", m_requests } };
    }

    void queue_replies(std::string const& path, std::vector<ScriptedReply> replies) { m_scripted.queue(path, std::move(replies)); }

    std::optional<ScriptedReply> take_scripted(std::string const& path) { return m_scripted.take(path); }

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
    ScriptedReplies m_scripted;
    nlohmann::json m_requests = nlohmann::json::array();
    nlohmann::json m_jobs = nlohmann::json::array();
};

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

// Registers a relayed route: the request is recorded, then answered by a queued reply or by `handle`.
template<typename Handler>
void relay_route(httplib::Server& server, std::shared_ptr<RelayRegistry> const& registry, bool is_get,
    char const* pattern, Handler handle)
{
    auto handler = [registry, handle](httplib::Request const& request, httplib::Response& response) {
        registry->record_request(request);
        if (auto scripted = registry->take_scripted(request.path)) {
            send_scripted_reply(response, *scripted);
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
        std::string const flow_id = request.matches[1].str();
        auto flow = load_flow_document(state.config(), flow_id);
        if (!flow || !flow->is_object()) {
            reply_json(response, 200, { { "ok", true }, { "flow_id", flow_id }, { "run_id", state.next_id("simple") }, { "status", "completed" } });
            return;
        }
        if (!flow->contains("id"))
            (*flow)["id"] = flow_id;
        (*body)["flow"] = std::move(*flow);
        (*body)["run_id"] = state.next_id("simple");
        (*body)["source"] = "api";
        if (auto ended = run_flow_to_end(state, std::move(*body), response)) {
            reply_json(response, 200,
                { { "ok", ended->ok }, { "flow_id", flow_id }, { "run_id", ended->run_id },
                    { "status", ended->ok ? "completed" : "failed" },
                    { "error", ended->error ? nlohmann::json(*ended->error) : nlohmann::json(nullptr) }, { "output", ended->output } });
        }
    });

    relay_route(server, registry, true, "/runner/executions", [&state](httplib::Request const& request, httplib::Response& response) {
        reply_json(response, 200, execution_list(state, request));
    });

    relay_route(server, registry, true, R"(/runner/executions/([^/]+))",
        [&state](httplib::Request const& request, httplib::Response& response) {
            std::string const run_id = request.matches[1].str();
            if (auto detail = state.history().detail(run_id)) {
                reply_json(response, 200, *detail);
                return;
            }
            reply_json(response, 404, { { "detail", "Execution not found: " + run_id } });
        });

    relay_route(server, registry, true, "/v1/models", [](httplib::Request const&, httplib::Response& response) {
        nlohmann::json models = nlohmann::json::array();
        struct Model {
            char const* id;
            char const* surface;
            char const* flow;
        };
        for (auto const& model :
            { Model { "standin-chat", "chat", "chatgpt-ask" }, Model { "standin-image", "image", "chatgpt-image-v2" } })
            models.push_back({ { "id", model.id }, { "object", "model" }, { "created", 0 },
                { "owned_by", "zolta-standin" }, { "surface", model.surface }, { "zolta_flow", model.flow } });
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
            if (asks_for_chat_stream(*body)) {
                reply_chat_stream(request, response, state, completion, markers_of_text(last_message_text(*body)));
                return;
            }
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
        auto replies = read_scripted_replies(body->value("replies", nlohmann::json()), response);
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
