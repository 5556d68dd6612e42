// Image-workflow routes.
//
//   POST /execute-workflow                        ExecuteWorkflowPayload -> {task_id, status, prompt,
//                                                 image_path, preview_data_url, logs, error}
//   POST /execute-workflow-batch                  ExecuteWorkflowBatchPayload -> {batch_id, results}
//   POST /execute-workflow-batch-stream           ExecuteWorkflowBatchPayload -> newline-delimited events
//   POST /execute-workflow-multi-profile-stream   ExecuteWorkflowMultiProfilePayload -> the same events
//
// Each prompt "generates" a small PNG, written as "{task_id}.png" into `save_dir`, or into the media folder
// (QUORVEX_MEDIA_DIR) when the payload has none; its status is "done". The streams send, for prompt i:
// {"type": "progress", "progress": {stage "generate", detail, status "running", index i, prompt,
// profile_dir}}, then {"type": "item", "item": {index, task_id, status, prompt, image_path,
// preview_data_url, logs, error}}; and last {"type": "complete", "result": {batch_id, results}}. A
// multi-profile stream hands prompt i to profile i modulo the number of profiles.
//
// Markers are "#standin:key[=value]" words inside a prompt (see stream_script.h):
//   fail[=text]        that prompt's item fails (status "failed", error the text or "Generation failed")
//   item_status=word   that prompt's item reports this status word instead of "done" (no error)
//   error_event=code   the stream sends {"type": "error", "detail", "status_code": code} at that prompt
//                      and ends without a completion
// and, read from every prompt of the request together:
//   complete_twice            the stream sends a second completion, whose batch id ends in "-again"
//   stream_route_missing      the two stream routes answer 404 "Not Found" while the plain batch route works
//   error_after_complete=code the stream sends an error event after its completion
//   status=N, body=..., refuse=path_not_allowed   the request is refused (404 makes a stream route look
//                                                 missing, as on an older worker)
//   delay_ms, hang, event_delay_ms, chunk_bytes, crlf, blank_lines, bad_line, long_line_bytes,
//   no_final_newline, end_after, abort_after, hang_after   timing and the shape of a stream
// A client that leaves a stream ends it.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "http_replies.h"
#include "ndjson_stream.h"
#include "png_image.h"
#include "routes.h"

namespace standin {

namespace {

std::optional<std::string> optional_text(nlohmann::json const& object, char const* key)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// The prompts of a batch payload; nothing (and a refusal in the response) when they are missing.
std::optional<std::vector<std::string>> read_prompts(nlohmann::json const& body, httplib::Response& response)
{
    auto found = body.find("prompts");
    if (found == body.end() || !found->is_array()) {
        reply_json(response, 422, { { "detail", "Field `prompts` must be a list of texts" } });
        return std::nullopt;
    }
    std::vector<std::string> prompts;
    for (auto const& prompt : *found) {
        if (!prompt.is_string()) {
            reply_json(response, 422, { { "detail", "Field `prompts` must be a list of texts" } });
            return std::nullopt;
        }
        prompts.push_back(prompt.get<std::string>());
    }
    return prompts;
}

// The markers of every prompt together, later prompts winning.
StreamScript request_script(std::vector<std::string> const& prompts)
{
    nlohmann::json merged = nlohmann::json::object();
    for (auto const& prompt : prompts)
        merged.update(markers_of_text(prompt));
    return script_from_json(merged);
}

class ImageMaker {
public:
    ImageMaker(StandinState& state, std::optional<std::string> save_dir)
        : m_state(state)
        , m_save_dir(std::move(save_dir))
    {
    }

    // One prompt's outcome, as the worker reports it.
    nlohmann::json make(std::string const& prompt, std::optional<std::size_t> index)
    {
        StreamScript const script = script_from_json(markers_of_text(prompt));
        std::string const task_id = m_state.next_id("task");
        nlohmann::json item = nlohmann::json::object();
        if (index)
            item["index"] = *index;
        item["task_id"] = task_id;
        item["prompt"] = prompt;
        item["logs"] = nlohmann::json::array({ fmt::format("standin: {} started", task_id) });

        std::optional<std::string> error = script.fail;
        std::string image_path;
        if (!error) {
            auto written = write_image(task_id);
            if (written)
                image_path = *written;
            else
                error = written.error();
        }
        item["status"] = error ? "failed" : script.item_status.value_or("done");
        item["image_path"] = image_path;
        item["preview_data_url"] = image_path.empty() ? "" : "data:image/png;base64," + zolta::base64_encode(generated_png());
        item["error"] = error ? nlohmann::json(*error) : nlohmann::json();
        item["logs"].push_back(error ? fmt::format("standin: {} failed", task_id) : fmt::format("standin: {} saved", task_id));
        return item;
    }

private:
    zolta::Result<std::string> write_image(std::string const& task_id)
    {
        std::filesystem::path folder = m_save_dir && !m_save_dir->empty() ? std::filesystem::path(*m_save_dir)
                                                                          : m_state.config().media_dir;
        if (folder.empty())
            return zolta::fail("No folder to save the image in");
        TRY(zolta::make_directories(folder));
        std::filesystem::path const target = folder / (task_id + ".png");
        TRY(zolta::write_file_atomic(target, generated_png()));
        return target.string();
    }

    StandinState& m_state;
    std::optional<std::string> m_save_dir;
};

// Holds the answer for the script's delay, or for good when it says hang.
void delay_plain_answer(StandinState& state, StreamScript const& script)
{
    if (script.hang) {
        while (state.shutdown_control().wait(std::chrono::hours(1)) == RunControl::WaitResult::Elapsed) {
        }
        return;
    }
    if (script.delay.count() > 0)
        state.shutdown_control().wait(script.delay);
}

void handle_single(StandinState& state, httplib::Request const& request, httplib::Response& response)
{
    auto body = read_json_object(request, response);
    if (!body)
        return;
    auto prompt = optional_text(*body, "prompt");
    if (!prompt) {
        reply_json(response, 422, { { "detail", "Field `prompt` must be a text" } });
        return;
    }
    StreamScript const script = script_from_json(markers_of_text(*prompt));
    delay_plain_answer(state, script);
    if (auto refusal = refusal_of(script)) {
        reply_refusal(response, *refusal);
        return;
    }
    ImageMaker maker(state, optional_text(*body, "save_dir"));
    reply_json(response, 200, maker.make(*prompt, std::nullopt));
}

void handle_batch(StandinState& state, httplib::Request const& request, httplib::Response& response)
{
    auto body = read_json_object(request, response);
    if (!body)
        return;
    auto prompts = read_prompts(*body, response);
    if (!prompts)
        return;
    StreamScript const script = request_script(*prompts);
    delay_plain_answer(state, script);
    if (auto refusal = refusal_of(script)) {
        reply_refusal(response, *refusal);
        return;
    }
    ImageMaker maker(state, optional_text(*body, "save_dir"));
    nlohmann::json results = nlohmann::json::array();
    for (std::size_t index = 0; index < prompts->size(); ++index)
        results.push_back(maker.make((*prompts)[index], index));
    reply_json(response, 200, { { "batch_id", state.next_id("batch") }, { "results", results } });
}

void handle_batch_stream(StandinState& state, httplib::Request const& request, httplib::Response& response,
    bool multi_profile)
{
    auto body = read_json_object(request, response);
    if (!body)
        return;
    auto prompts = read_prompts(*body, response);
    if (!prompts)
        return;

    std::vector<std::string> profile_dirs;
    if (multi_profile) {
        auto found = body->find("profiles");
        if (found == body->end() || !found->is_array() || found->empty()) {
            reply_json(response, 422, { { "detail", "Field `profiles` must be a non-empty list" } });
            return;
        }
        for (auto const& profile : *found)
            profile_dirs.push_back(profile.is_object() ? optional_text(profile, "profile_dir").value_or("") : "");
    } else {
        profile_dirs.push_back(optional_text(*body, "profile_dir").value_or(""));
    }

    StreamScript script = request_script(*prompts);
    if (script.stream_route_missing) {
        response.status = 404;
        response.set_content("Not Found", "text/plain; charset=utf-8");
        return;
    }
    if (script.delay.count() > 0)
        state.shutdown_control().wait(script.delay);
    if (auto refusal = refusal_of(script)) {
        reply_refusal(response, *refusal);
        return;
    }

    std::string const batch_id = state.next_id("batch");
    auto control = state.begin_run(batch_id, "", multi_profile ? "multi_profile_batch" : "batch", RunListing::Hidden);
    auto maker = std::make_shared<ImageMaker>(state, optional_text(*body, "save_dir"));
    // A stream that ends without its completion event counts as failed.
    auto status = std::make_shared<RunStatus>(RunStatus::Error);
    auto shared_prompts = std::make_shared<std::vector<std::string>>(std::move(*prompts));

    StreamScript const request_wide = script;
    reply_ndjson(
        response, std::move(script), control,
        [batch_id, maker, status, shared_prompts, profile_dirs, request_wide](NdjsonStream& stream) {
            auto const& all_prompts = *shared_prompts;
            nlohmann::json results = nlohmann::json::array();
            for (std::size_t index = 0; index < all_prompts.size(); ++index) {
                std::string const& prompt = all_prompts[index];
                StreamScript const item_script = script_from_json(markers_of_text(prompt));
                if (item_script.error_event) {
                    stream.emit({
                        { "type", "error" },
                        { "detail", fmt::format("Stand-in worker error at prompt #{}", index + 1) },
                        { "status_code", *item_script.error_event },
                    });
                    *status = RunStatus::Error;
                    return;
                }
                nlohmann::json progress = {
                    { "stage", "generate" },
                    { "detail", fmt::format("Generating image {}/{}", index + 1, all_prompts.size()) },
                    { "status", "running" },
                    { "index", index },
                    { "prompt", prompt },
                    { "profile_dir", profile_dirs[index % profile_dirs.size()] },
                };
                if (!stream.emit({ { "type", "progress" }, { "progress", progress } }))
                    return;
                nlohmann::json item = maker->make(prompt, index);
                results.push_back(item);
                if (!stream.emit({ { "type", "item" }, { "item", item } }))
                    return;
            }
            if (!stream.emit({ { "type", "complete" }, { "result", { { "batch_id", batch_id }, { "results", results } } } }))
                return;
            if (request_wide.complete_twice
                && !stream.emit({ { "type", "complete" },
                    { "result", { { "batch_id", batch_id + "-again" }, { "results", results } } } }))
                return;
            if (request_wide.error_after_complete) {
                stream.emit({
                    { "type", "error" },
                    { "detail", "Stand-in worker error after completion" },
                    { "status_code", *request_wide.error_after_complete },
                });
                return;
            }
            *status = RunStatus::Done;
        },
        [&state, batch_id, status](NdjsonStream const* stream) {
            bool const gone = !stream || stream->stopped();
            state.finish_run(batch_id, gone ? RunStatus::Stopped : *status);
        });
}

}

void register_workflow_routes(httplib::Server& server, StandinState& state)
{
    server.Post("/execute-workflow", [&state](httplib::Request const& request, httplib::Response& response) {
        handle_single(state, request, response);
    });
    server.Post("/execute-workflow-batch", [&state](httplib::Request const& request, httplib::Response& response) {
        handle_batch(state, request, response);
    });
    server.Post("/execute-workflow-batch-stream", [&state](httplib::Request const& request, httplib::Response& response) {
        handle_batch_stream(state, request, response, false);
    });
    server.Post("/execute-workflow-multi-profile-stream",
        [&state](httplib::Request const& request, httplib::Response& response) {
            handle_batch_stream(state, request, response, true);
        });
}

}
