/*
 * Plays the steps of a browser flow without a browser. The constructor seeds a table of variables
 * from the run's body; run() then takes one node at a time, fills its `{{vars.name}}` references
 * from that table and acts by node type. Steps share the table, the page's address and title and
 * the last typed text, so what one step stores the next ones read. Events go out through the
 * stream, and when it refuses one, the step ends as stopped. The returned step carries the
 * outcome, any output and, after a condition, the node to go to next.
 */
#include "browser_simulation.h"

#include <array>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"
#include "page_picture.h"

namespace standin {

namespace {

// What handles() accepts. Types without a branch of their own in run(), such as click or hotkey,
// end at its last line and succeed, so a type added only here does the same.
constexpr std::array SIMULATED_TYPES = { std::string_view("browser_session"), std::string_view("goto"),
    std::string_view("type"), std::string_view("extract"), std::string_view("poll_stream_text"),
    std::string_view("screenshot"), std::string_view("set_var"), std::string_view("condition"),
    std::string_view("human_pause"), std::string_view("wait"), std::string_view("return"), std::string_view("click"),
    std::string_view("hover"), std::string_view("scroll"), std::string_view("key_press"), std::string_view("hotkey"),
    std::string_view("new_tab"), std::string_view("switch_tab"), std::string_view("close_tab"),
    std::string_view("session_guard"), std::string_view("emit_progress") };

// A flow that waits longer still runs in a test's time.
constexpr std::chrono::milliseconds MAX_WAIT { 3000 };
constexpr std::string_view VARS_PREFIX = "vars.";

// The fallback serves for a missing key, a value that is not text and params that are not an
// object. Text that is present but empty is returned as it is. Calls are nested to try one key
// after another.
std::string text_param(nlohmann::json const& params, char const* key, std::string fallback = {})
{
    if (!params.is_object())
        return fallback;
    auto found = params.find(key);
    return found != params.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// ASCII letters, digits and underscores only. A dot is refused, so `vars.a.b` is not a reference
// to anything.
bool is_variable_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (char const character : name) {
        bool const allowed = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z')
            || (character >= '0' && character <= '9') || character == '_';
        if (!allowed)
            return false;
    }
    return true;
}

// The form a value takes inside filled text: null gives nothing, text goes in without quotes, the
// rest as compact JSON. The replace handler keeps dump() from throwing on invalid UTF-8.
std::string as_text(nlohmann::json const& value)
{
    if (value.is_null())
        return "";
    if (value.is_string())
        return value.get<std::string>();
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Null, zero, empty text and empty arrays or objects are false. Text is judged by its length
// alone, so "0" and "false" are true.
bool truthy(nlohmann::json const& value)
{
    if (value.is_null())
        return false;
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0;
    if (value.is_string())
        return !value.get<std::string>().empty();
    return !value.empty();
}

SimulatedStep step_done(std::optional<nlohmann::json> output = std::nullopt)
{
    SimulatedStep step;
    step.output = std::move(output);
    return step;
}

SimulatedStep step_failed(std::string error, std::optional<std::string> error_code = std::nullopt)
{
    SimulatedStep step;
    step.outcome = StepOutcome::Failed;
    step.error = std::move(error);
    step.error_code = std::move(error_code);
    return step;
}

SimulatedStep step_stopped()
{
    SimulatedStep step;
    step.outcome = StepOutcome::Stopped;
    return step;
}

// The characters a file name may take from a run or flow id.
std::string file_name_part(std::string_view text)
{
    std::string part;
    for (char const character : text) {
        bool const plain = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z')
            || (character >= '0' && character <= '9') || character == '-' || character == '_';
        // Works byte by byte, so "a/b" becomes "a_b" and a separator in an id cannot lead out of
        // the media directory. A letter of two UTF-8 bytes becomes two underscores.
        part.push_back(plain ? character : '_');
    }
    return part.empty() ? std::string("run") : part;
}

}

BrowserSimulation::BrowserSimulation(StandinState& state, nlohmann::json const& run_body)
    : m_state(state)
{
    auto text_of = [](nlohmann::json const& object, char const* key) {
        auto found = object.is_object() ? object.find(key) : object.end();
        return object.is_object() && found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    m_run_id = text_of(run_body, "run_id");
    m_profile_id = text_of(run_body, "profile_id");
    // The run's body must be a JSON object, since value() throws for other types. The flow itself
    // may be absent.
    nlohmann::json const flow = run_body.value("flow", nlohmann::json::object());
    m_flow_id = text_of(flow, "id");
    // Declared inputs start at their defaults; the run's own values win.
    if (auto inputs = flow.find("inputs"); inputs != flow.end() && inputs->is_array()) {
        for (auto const& input : *inputs) {
            auto name = text_of(input, "name");
            // Skipping a null default changes nothing for the steps: fill() and operand() treat an
            // unset variable like a null one.
            if (!name.empty() && input.contains("default") && !input["default"].is_null())
                m_vars[name] = input["default"];
        }
    }
    if (auto vars = run_body.find("vars"); vars != run_body.end() && vars->is_object()) {
        for (auto const& [name, value] : vars->items())
            m_vars[name] = value;
    }
}

bool BrowserSimulation::handles(std::string_view node_type)
{
    for (auto type : SIMULATED_TYPES) {
        if (type == node_type)
            return true;
    }
    return false;
}

// Returns a copy with the references replaced, going down through arrays and objects; object keys
// are left alone. With name set to "Ann", "Hi {{ vars.name }}!" becomes "Hi Ann!". A string stays
// a string: "{{vars.n}}" with n at 5 gives the text "5", not a number.
nlohmann::json BrowserSimulation::fill(nlohmann::json const& value) const
{
    if (value.is_object() || value.is_array()) {
        nlohmann::json filled = value;
        for (auto& member : filled)
            member = fill(member);
        return filled;
    }
    if (!value.is_string())
        return value;
    std::string const text = value.get<std::string>();
    std::string result;
    std::size_t position = 0;
    while (true) {
        auto const open = text.find("{{", position);
        auto const close = open == std::string::npos ? std::string::npos : text.find("}}", open + 2);
        // Without a further complete pair of braces, the rest of the text is copied unchanged, an
        // unclosed "{{" included.
        if (close == std::string::npos) {
            result.append(text, position);
            break;
        }
        result.append(text, position, open - position);
        auto const reference = zolta::trim(std::string_view(text).substr(open + 2, close - open - 2));
        if (reference.starts_with(VARS_PREFIX) && is_variable_name(reference.substr(VARS_PREFIX.size()))) {
            auto found = m_vars.find(std::string(reference.substr(VARS_PREFIX.size())));
            // An unset variable leaves nothing in its place.
            if (found != m_vars.end())
                result += as_text(*found);
        } else {
            // Not a reference the stand-in knows: kept as written.
            result.append(text, open, close + 2 - open);
        }
        // Goes on behind the reference in the source text, so braces inside an inserted value are
        // not expanded again.
        position = close + 2;
    }
    return result;
}

// Reads one side of a condition. No value means the text cannot be read, which makes the whole
// condition fail; a JSON null is a proper value and must be kept apart from that.
std::optional<nlohmann::json> BrowserSimulation::operand(std::string_view text) const
{
    text = zolta::trim(text);
    if (text.empty())
        return std::nullopt;
    if (text == "true" || text == "false")
        return text == "true";
    if (text == "null")
        return nlohmann::json(nullptr);
    // The size check keeps a lone quote from serving as both the opening and the closing one.
    // Backslashes inside have no special meaning.
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front())
        return std::string(text.substr(1, text.size() - 2));
    // The braces are optional here. Both pairs cannot overlap, so the text has at least four
    // characters and the subtraction cannot wrap.
    if (text.starts_with("{{") && text.ends_with("}}"))
        text = zolta::trim(text.substr(2, text.size() - 4));
    if (text.starts_with(VARS_PREFIX) && is_variable_name(text.substr(VARS_PREFIX.size()))) {
        auto found = m_vars.find(std::string(text.substr(VARS_PREFIX.size())));
        // An unset variable reads as null, which lets `vars.x == null` test for it.
        return found != m_vars.end() ? *found : nlohmann::json(nullptr);
    }
    double number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The number must take up the whole text: "12" is read, "12px" is not.
    if (error == std::errc() && end == text.data() + text.size())
        return number;
    return std::nullopt;
}

// Understands a single "==" or "!=" between two operands, a leading "!", or one operand judged by
// truthy(). No value is returned when an operand cannot be read.
std::optional<bool> BrowserSimulation::evaluate(std::string_view expression) const
{
    expression = zolta::trim(expression);
    for (std::string_view const comparison : { "==", "!=" }) {
        auto const at = expression.find(comparison);
        if (at == std::string_view::npos)
            continue;
        auto left = operand(expression.substr(0, at));
        auto right = operand(expression.substr(at + comparison.size()));
        if (!left || !right)
            return std::nullopt;
        // Numbers and texts that read the same compare equal, as they would in the page's script.
        bool const equal = *left == *right || as_text(*left) == as_text(*right);
        // Null and empty text both read as "", so an unset variable also equals ''.
        return comparison == "==" ? equal : !equal;
    }
    if (expression.starts_with('!')) {
        // Recursion lets negations stack, as in `!!vars.x`.
        auto inner = evaluate(expression.substr(1));
        if (!inner)
            return std::nullopt;
        return !*inner;
    }
    auto value = operand(expression);
    if (!value)
        return std::nullopt;
    return truthy(*value);
}

// Draws a picture for the current address, saves it when a media directory is configured, records
// it in the history and sends it as an event. A failed save ends the step before the shot is
// recorded or sent.
SimulatedStep BrowserSimulation::screenshot(NdjsonStream& stream, nlohmann::json const& params, std::string const& node_id)
{
    std::string const picture = page_picture_png(m_url);
    // The counter rises with each picture, so repeated screenshots of one run get different names.
    std::string const name = fmt::format("{}-{}-{}.png", file_name_part(m_flow_id.empty() ? "flow" : m_flow_id),
        file_name_part(m_run_id), ++m_shots);
    std::string path;
    auto const& media_dir = m_state.config().media_dir;
    // Without a media directory the path stays empty: the event then shows the bare file name,
    // while the variable and the step's output hold the empty path.
    if (!media_dir.empty()) {
        auto target = media_dir / name;
        auto made = zolta::make_directories(media_dir);
        if (made)
            made = zolta::write_file_atomic(target, picture);
        if (!made)
            return step_failed("Cannot save the screenshot: " + made.error());
        path = target.string();
        m_state.history().record_output_path(m_run_id, path);
    }
    // Recorded before the event is sent, so the history has the picture even if the stream refuses
    // it.
    m_state.history().record_shot(m_run_id, name, picture);
    if (!stream.emit({ { "type", "screenshot" }, { "node_id", node_id }, { "data", zolta::base64_encode(picture) },
            { "path", path.empty() ? name : path }, { "url", m_url } }))
        return step_stopped();
    // The variable's name comes from path_output_var, then output_var, then the fixed
    // "screenshot_path".
    std::string variable = text_param(params, "path_output_var", text_param(params, "output_var", "screenshot_path"));
    m_vars[variable] = path;
    return step_done(nlohmann::json { { "path", path }, { "url", m_url } });
}

SimulatedStep BrowserSimulation::run(NdjsonStream& stream, nlohmann::json const& node, std::string const& node_id,
    std::string const& node_type)
{
    nlohmann::json const raw_params = node.is_object() && node.contains("params") ? node["params"] : nlohmann::json::object();
    // Branch targets name nodes and the condition is read as an expression, so neither is filled.
    nlohmann::json const params = node_type == "condition" ? raw_params : fill(raw_params);

    if (node_type == "browser_session") {
        nlohmann::json event = { { "type", "browser_launched" }, { "node_id", node_id } };
        if (!m_profile_id.empty())
            event["profile_id"] = m_profile_id;
        if (!stream.emit(event))
            return step_stopped();
        // An address is optional here; with one, the page is set as a goto step would do.
        if (auto url = text_param(params, "url"); !url.empty()) {
            m_url = url;
            m_title = "Stand-in page: " + url;
        }
        return step_done(nlohmann::json { { "ok", true } });
    }
    if (node_type == "goto") {
        // A step without an address stays on the page, as flows drafted without one expect.
        if (auto url = text_param(params, "url"); !url.empty()) {
            m_url = url;
            m_title = "Stand-in page: " + url;
        }
        return step_done(nlohmann::json { { "url", m_url }, { "title", m_title } });
    }
    if (node_type == "type") {
        // Remembered for a later poll_stream_text step, which builds its answer from it.
        m_last_typed = text_param(params, "text", text_param(params, "value"));
        return step_done(nlohmann::json { { "typed", m_last_typed } });
    }
    if (node_type == "extract") {
        auto selector = text_param(params, "selector");
        std::string value = selector == "title" ? m_title : fmt::format("Stand-in text of \"{}\" on {}", selector, m_url);
        if (auto variable = text_param(params, "output_var"); !variable.empty())
            m_vars[variable] = value;
        return step_done(nlohmann::json { { "value", value } });
    }
    if (node_type == "poll_stream_text") {
        std::string const answer = "Stand-in answer to: " + m_last_typed;
        // Three deltas, cut at character boundaries, as a page that writes its answer bit by bit.
        std::size_t const third = answer.size() / 3;
        std::size_t cut = 0;
        for (int delta_index = 0; delta_index < 3; ++delta_index) {
            // The last delta takes what the division leaves over. Typing "hi" gives an answer of
            // 22 bytes and a third of 7, so the deltas have 7, 7 and 8 bytes.
            std::size_t end = delta_index == 2 ? answer.size() : std::min(answer.size(), cut + third);
            // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves forward past
            // them and no delta ends inside a character.
            while (end < answer.size() && (static_cast<unsigned char>(answer[end]) & 0xC0) == 0x80)
                ++end;
            if (end > cut && !stream.emit({ { "type", "text_delta" }, { "node_id", node_id }, { "delta", answer.substr(cut, end - cut) } }))
                return step_stopped();
            cut = end;
        }
        // Stored only after the last delta went out; a stopped step leaves the variable as it was.
        if (auto variable = text_param(params, "output_var"); !variable.empty())
            m_vars[variable] = answer;
        return step_done(nlohmann::json { { "text", answer } });
    }
    if (node_type == "screenshot")
        return screenshot(stream, params, node_id);
    if (node_type == "set_var") {
        auto variable = text_param(params, "target_var", text_param(params, "output_var"));
        // A name outside these rules could not be reached by any `vars.` reference. A missing name
        // is empty and fails here too.
        if (!is_variable_name(variable))
            return step_failed("Node set_var needs a target_var", "invalid_params");
        // A number, list or object keeps its JSON type; a missing value sets the variable to null.
        m_vars[variable] = params.contains("value") ? params["value"] : nlohmann::json(nullptr);
        return step_done(nlohmann::json { { variable, m_vars[variable] } });
    }
    if (node_type == "condition") {
        // Taken unfilled so that operand() looks the variable up itself. Filled with "Ann",
        // `{{vars.name}} == 'Ann'` would turn into `Ann == 'Ann'`, whose left side cannot be read.
        auto expression = text_param(raw_params, "expression");
        auto verdict = evaluate(expression);
        if (!verdict) {
            return step_failed("The stand-in cannot evaluate the condition: " + expression, "invalid_params");
        }
        SimulatedStep step = step_done(nlohmann::json { { "result", *verdict } });
        // Without a target for the verdict, next_node stays unset.
        if (auto target = text_param(raw_params, *verdict ? "if_true" : "if_false"); !target.empty())
            step.next_node = target;
        return step;
    }
    if (node_type == "human_pause") {
        if (!stream.emit({ { "type", "human_pause" }, { "node_id", node_id },
                { "message", text_param(params, "message", "Waiting for you in the browser") } }))
            return step_stopped();
        // The hour is not a limit: when it runs out, the wait starts again. Only the confirmation
        // or a stop ends the pause.
        while (true) {
            auto result = stream.wait(std::chrono::hours(1), "confirm_human_pause");
            if (result == RunControl::WaitResult::Signalled)
                return {};
            if (result == RunControl::WaitResult::Stopped)
                return step_stopped();
        }
    }
    if (node_type == "wait") {
        long long milliseconds = 0;
        if (auto found = params.find("ms"); found != params.end() && found->is_number())
            milliseconds = found->get<long long>();
        // A negative time becomes 0 and 10000 becomes 3000; a missing or non-numeric ms waits 0.
        auto const duration = std::clamp(std::chrono::milliseconds(milliseconds), std::chrono::milliseconds(0), MAX_WAIT);
        // No signal is named, so every result but a full wait counts as a stop.
        if (stream.wait(duration) != RunControl::WaitResult::Elapsed)
            return step_stopped();
        return {};
    }
    if (node_type == "return") {
        SimulatedStep step;
        nlohmann::json output = params.contains("output") ? params["output"] : nlohmann::json(nullptr);
        auto error = text_param(params, "error");
        auto error_code = text_param(params, "error_code");
        // Either field makes the flow fail, and the code doubles as the message when there is
        // none: error_code "no_login" alone gives {"error": "no_login", "error_code": "no_login"}.
        // An output that is not an object gives way to a new one, so that it can hold these
        // fields.
        if (!error.empty() || !error_code.empty()) {
            if (!output.is_object())
                output = nlohmann::json::object();
            output["error"] = error.empty() ? error_code : error;
            if (!error_code.empty())
                output["error_code"] = error_code;
            step.outcome = StepOutcome::Failed;
            step.error = error.empty() ? error_code : error;
            if (!error_code.empty())
                step.error_code = error_code;
        }
        // An output of null counts as none, whether it was written in the node or left out.
        if (!output.is_null())
            step.flow_output = output;
        return step;
    }
    // Clicks, keys, tabs and the other page actions have nothing to show without a page.
    return step_done(nlohmann::json { { "ok", true } });
}

}
