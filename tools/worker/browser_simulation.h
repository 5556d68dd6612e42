#pragma once

// The stand-in's reading of the ordinary node types a flow is made of. It has no browser: it keeps the page it
// pretends to have open (address and title), the run's variables and the text it typed, and answers each node
// with what a browser run would report, deterministically, so that starter flows and flows written for the
// real worker run end to end.
//
//   browser_session            "opens" the browser (event browser_launched); {url} also opens that page
//   goto {url}                 the page becomes that address (without one it stays); its title is
//                              "Stand-in page: {address}"
//   type {selector, text}      remembers the text as the last typed
//   extract {selector, output_var}
//                              the page title for the selector "title", else "Stand-in text of "{selector}" on
//                              {address}"; stored in the variable
//   poll_stream_text {output_var}
//                              an answer "Stand-in answer to: {last typed text}", sent as three text_delta
//                              events and stored in the variable
//   screenshot {path_output_var | output_var}
//                              a picture of the page (page_picture.h) saved into the media folder
//                              (QUORVEX_MEDIA_DIR), sent as a screenshot event {node_id, data, path, url};
//                              its path is stored in the variable (default "screenshot_path")
//   set_var {target_var, value}
//   condition {expression, if_true, if_false}
//                              the expression is "true", "false", a reference ("vars.NAME", true when not empty,
//                              zero or false), "!" before one, or two operands joined by "==" or "!=" (references,
//                              'text', "text", numbers, true, false); anything else fails the node
//   human_pause {message}      human_pause event, then waits for the signal "confirm_human_pause"
//   wait {ms}                  waits, at most 3 s
//   return {output, error, error_code}
//                              output (templated) becomes the flow's output; an error fails the flow with it
//   click, hover, scroll, key_press, hotkey, new_tab, switch_tab, close_tab, session_guard, emit_progress
//                              succeed at once
// Texts in params take "{{vars.NAME}}" references, filled from the run's variables (its inputs, the inputs'
// defaults, and the variables earlier nodes set).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ndjson_stream.h"
#include "standin_state.h"

namespace standin {

enum class StepOutcome {
    Done,
    Failed,
    Stopped,
};

struct SimulatedStep {
    StepOutcome outcome { StepOutcome::Done };
    std::optional<nlohmann::json> output;
    // The node to go on with instead of the node's "next" (a branch).
    std::optional<std::string> next_node;
    std::optional<std::string> error;
    std::optional<std::string> error_code;
    // The flow's output, sent by the caller as a flow_output event.
    std::optional<nlohmann::json> flow_output;
};

class BrowserSimulation {
public:
    BrowserSimulation(StandinState& state, nlohmann::json const& run_body);

    static bool handles(std::string_view node_type);

    SimulatedStep run(NdjsonStream& stream, nlohmann::json const& node, std::string const& node_id,
        std::string const& node_type);

    // "{{vars.NAME}}" references in every text of `value` replaced by the variables' values.
    nlohmann::json fill(nlohmann::json const& value) const;

private:
    std::optional<bool> evaluate(std::string_view expression) const;
    std::optional<nlohmann::json> operand(std::string_view text) const;
    SimulatedStep screenshot(NdjsonStream& stream, nlohmann::json const& params, std::string const& node_id);

    StandinState& m_state;
    std::string m_run_id;
    std::string m_flow_id;
    std::string m_profile_id;
    nlohmann::json m_vars = nlohmann::json::object();
    std::string m_url { "about:blank" };
    std::string m_title;
    std::string m_last_typed;
    unsigned m_shots { 0 };
};

}
