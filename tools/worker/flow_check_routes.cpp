// Flow-checking routes, used by the flow editor and by flow import.
//
//   POST /runner/validate     {"flow"} -> {"ok", "errors": [text], "warnings": [{code, message, hint, node_id}]}
//   GET  /runner/node-types   {"node_types": [{"type", "label", "category"}]}
//
// Validation: the flow must be an object; its "nodes", when present, must be an array of objects that each
// have a non-empty text "type". Every problem is one entry of "errors", and "ok" is true when there is none. A
// node whose type is not in the node-type catalogue adds a warning (see flow_warnings in routes.h).
//
// The flow's object "__standin" scripts the validation reply (see stream_script.h):
//   body           the whole reply instead of the verdict: a JSON value, or a text sent as it is (so a body
//                  that is not JSON can be played); sent with `status`, 200 when that is not given
//   status         the reply's HTTP status, with the verdict as body when no `body` is given
//   delay_ms       time before the answer
//   abort_after=N  the reply breaks off after N bytes of its body and the connection drops
//   hold: true     the check waits, before its answer, until a test lets every held check go:
//                    GET  /__standin/held-checks          {"held": the checks waiting now}
//                    POST /__standin/held-checks/release  lets every check waiting now go on
// The variable QUORVEX_STANDIN_NODE_TYPES scripts the node-type reply: "error" answers 500 with a JSON
// {"detail"}, "not-json" answers 200 with a body that is not JSON, "abort" drops the connection mid-reply;
// unset or empty answers the catalogue.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "http_replies.h"
#include "routes.h"

namespace standin {

namespace {

// The checks that wait for a test to let them go ("hold").
class HeldChecks {
public:
    // Waits until the checks waiting now are let go, or the stand-in stops.
    void hold(RunControl& shutdown)
    {
        std::unique_lock lock(m_mutex);
        ++m_held;
        auto const generation = m_generation;
        while (m_generation == generation && !shutdown.stop_requested())
            m_released.wait_for(lock, std::chrono::milliseconds(100));
        --m_held;
    }

    void release()
    {
        std::lock_guard lock(m_mutex);
        ++m_generation;
        m_released.notify_all();
    }

    int held() const
    {
        std::lock_guard lock(m_mutex);
        return m_held;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    int m_held { 0 };
    std::uint64_t m_generation { 0 };
};

HeldChecks& held_checks()
{
    static HeldChecks checks;
    return checks;
}

struct StandinNodeType {
    std::string_view type;
    std::string_view label;
    std::string_view category;
};

// The types the run routes act on, and the ordinary browser actions a flow is made of (browser_simulation.h
// says what the stand-in makes of them).
constexpr std::array<StandinNodeType, 31> STANDIN_NODE_TYPES = { {
    { "open_page", "Open page", "browser" },
    { "click", "Click", "browser" },
    { "type_text", "Type text", "browser" },
    { "wait", "Wait", "control" },
    { "read_text", "Read text", "browser" },
    { "screenshot", "Screenshot", "browser" },
    { "return", "Return", "control" },
    { "browser_session", "Open browser", "browser" },
    { "session_guard", "Check sign-in", "browser" },
    { "goto", "Open web page", "browser" },
    { "new_tab", "New tab", "browser" },
    { "switch_tab", "Switch tab", "browser" },
    { "close_tab", "Close tab", "browser" },
    { "type", "Type text", "browser" },
    { "hover", "Hover", "browser" },
    { "scroll", "Scroll", "browser" },
    { "key_press", "Press key", "browser" },
    { "hotkey", "Key combination", "browser" },
    { "extract", "Read from page", "browser" },
    { "poll_stream_text", "Read answer", "browser" },
    { "set_var", "Set variable", "control" },
    { "condition", "Branch", "control" },
    { "human_pause", "Wait for you", "control" },
    { "emit_progress", "Report progress", "control" },
    { "standin_delay", "Stand-in delay", "standin" },
    { "standin_fail", "Stand-in failure", "standin" },
    { "standin_text", "Stand-in text", "standin" },
    { "standin_output", "Stand-in output", "standin" },
    { "standin_echo", "Stand-in echo", "standin" },
    { "standin_pause", "Stand-in pause", "standin" },
    { "standin_login", "Stand-in login", "standin" },
} };

bool is_known_node_type(std::string_view type)
{
    for (auto const& known : STANDIN_NODE_TYPES) {
        if (known.type == type)
            return true;
    }
    // The remaining scripted types of the run routes.
    return type == "standin_hang" || type == "standin_clock";
}

}

nlohmann::json flow_warnings(nlohmann::json const& flow)
{
    nlohmann::json warnings = nlohmann::json::array();
    auto nodes = flow.is_object() ? flow.find("nodes") : flow.end();
    if (!flow.is_object() || nodes == flow.end() || !nodes->is_array())
        return warnings;
    for (auto const& node : *nodes) {
        auto type = node.is_object() ? node.find("type") : node.end();
        if (!node.is_object() || type == node.end() || !type->is_string())
            continue;
        auto const type_name = type->get<std::string>();
        if (is_known_node_type(type_name))
            continue;
        auto id = node.find("id");
        warnings.push_back({ { "code", "UNKNOWN_NODE_TYPE" }, { "message", "Unknown node type: " + type_name },
            { "hint", "Replace the node with one of the worker's node types." },
            { "node_id", id != node.end() && id->is_string() ? *id : nlohmann::json(nullptr) } });
    }
    return warnings;
}

namespace {

nlohmann::json verdict_of(nlohmann::json const& flow)
{
    nlohmann::json errors = nlohmann::json::array();
    nlohmann::json warnings = flow_warnings(flow);
    if (!flow.is_object()) {
        errors.push_back("Flow must be an object");
    } else if (auto nodes = flow.find("nodes"); nodes != flow.end()) {
        if (!nodes->is_array()) {
            errors.push_back("Field `nodes` must be a list");
        } else {
            for (std::size_t index = 0; index < nodes->size(); ++index) {
                auto const& node = (*nodes)[index];
                auto type = node.is_object() ? node.find("type") : node.end();
                if (!node.is_object() || type == node.end() || !type->is_string() || type->get<std::string>().empty()) {
                    errors.push_back("Node " + std::to_string(index) + " has no type");
                    continue;
                }
            }
        }
    }
    bool const ok = errors.empty();
    return { { "ok", ok }, { "errors", std::move(errors) }, { "warnings", std::move(warnings) } };
}

// Announces a longer body than it sends, then drops the connection, so the client sees a reply cut short.
void reply_broken_off(httplib::Response& response, std::string body, std::size_t keep_bytes)
{
    auto const kept = body.substr(0, std::min(keep_bytes, body.size()));
    response.status = 200;
    response.set_content_provider(body.size() + 16, "application/json",
        [kept](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset == 0 && !kept.empty())
                sink.write(kept.data(), kept.size());
            return false;
        });
}

void handle_validate(StandinState& state, httplib::Request const& request, httplib::Response& response)
{
    auto body = read_json_object(request, response);
    if (!body)
        return;
    auto flow = body->find("flow");
    if (flow == body->end()) {
        reply_json(response, 422, { { "detail", "Field `flow` is required" } });
        return;
    }
    nlohmann::json const no_script = nlohmann::json::object();
    nlohmann::json const& script_object = flow->is_object() && flow->contains("__standin") ? (*flow)["__standin"] : no_script;
    StreamScript const script = script_from_json(script_object);
    if (script.delay.count() > 0)
        state.shutdown_control().wait(script.delay);
    if (auto hold = script_object.find("hold"); hold != script_object.end() && hold->is_boolean() && hold->get<bool>())
        held_checks().hold(state.shutdown_control());

    nlohmann::json const verdict = verdict_of(*flow);
    if (script.abort_after) {
        reply_broken_off(response, json_text(verdict), *script.abort_after);
        return;
    }
    int const status = script.status.value_or(200);
    if (!script.body) {
        reply_json(response, status, verdict);
        return;
    }
    if (script.body->is_string())
        reply_text(response, status, script.body->get<std::string>());
    else
        reply_json(response, status, *script.body);
}

void handle_node_types(httplib::Response& response)
{
    char const* mode_value = std::getenv("QUORVEX_STANDIN_NODE_TYPES");
    std::string_view const mode = mode_value ? mode_value : "";
    nlohmann::json types = nlohmann::json::array();
    for (auto const& known : STANDIN_NODE_TYPES)
        types.push_back({ { "type", known.type }, { "label", known.label }, { "category", known.category } });
    nlohmann::json const catalogue = { { "node_types", std::move(types) } };

    if (mode == "error")
        reply_json(response, 500, { { "detail", "Node types are not available" } });
    else if (mode == "not-json")
        reply_text(response, 200, "node types are not ready");
    else if (mode == "abort")
        reply_broken_off(response, json_text(catalogue), 5);
    else
        reply_json(response, 200, catalogue);
}

}

void register_flow_check_routes(httplib::Server& server, StandinState& state)
{
    server.Post("/runner/validate", [&state](httplib::Request const& request, httplib::Response& response) {
        handle_validate(state, request, response);
    });
    server.Get("/runner/node-types",
        [](httplib::Request const&, httplib::Response& response) { handle_node_types(response); });
    server.Get("/__standin/held-checks", [](httplib::Request const&, httplib::Response& response) {
        reply_json(response, 200, { { "held", held_checks().held() } });
    });
    server.Post("/__standin/held-checks/release", [](httplib::Request const&, httplib::Response& response) {
        held_checks().release();
        reply_json(response, 200, { { "released", true } });
    });
}

}
