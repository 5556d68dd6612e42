/*
 * Describes three ways to start a flow, waiting for its result, streaming it or queueing it, and
 * the two routes that read queued jobs. The constants hold Markdown prose, small functions build
 * the schemas and example bodies, and add_flow_run_section registers the schemas and the
 * operations that refer to them by name. Run and stream share one request schema, while the queue
 * route has a looser one and answers with the same record as the job routes.
 */
#include "api_doc/openapi_sections.h"

#include <string>

namespace zolta::api_doc {

namespace {

// The same text as FLOWS_TAG. Tools group operations by this text, so changing only one of the two
// would split the flow operations into two groups.
constexpr std::string_view FLOW_RUNS_TAG = "Flows";

constexpr std::string_view RUN_INPUTS_DESCRIPTION
    = "Key-value vars passed to the flow. Common keys depend on the flow — e.g. `chatgpt-ask` accepts `prompt` "
      "and `response_format`.";

constexpr std::string_view RESPONSE_FORMAT_DESCRIPTION
    = "Output format.\n"
      "\n"
      "- `text` — plain text (default). Works with both `/run` and `/stream`.\n"
      "- `markdown` — HTML converted to Markdown. **`/run` only** — streaming always yields plain text deltas; "
      "markdown conversion runs on the final DOM after ChatGPT finishes.\n"
      "- `json` — extracts the first valid JSON block from the response. **`/run` only** for the same reason.\n"
      "\n"
      "For `/stream` with `markdown` or `json`: buffer all chunks locally and parse after receiving `[DONE]`.";

constexpr std::string_view RUN_FLOW_DESCRIPTION
    = "Runs the flow synchronously and waits for completion before returning.\n"
      "\n"
      "Supports all `response_format` values: `text`, `markdown`, `json`.\n"
      "\n"
      "**Timeout note:** For long-running flows (e.g. ChatGPT with a complex prompt), set your HTTP client timeout "
      "to at least 120s.";

// Adjacent literals join without a break, so each event is one long `data:` line although it spans
// two literals. The empty line after it belongs to the format, as a blank line ends a Server-Sent
// Event.
constexpr std::string_view STREAM_FLOW_DESCRIPTION
    = "Streams flow output as Server-Sent Events, compatible with the OpenAI `chat.completion.chunk` format.\n"
      "\n"
      "**Stream format:**\n"
      "```\n"
      "data: {\"id\":\"...\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"content\":"
      "\"Hello \"},\"finish_reason\":null}]}\n"
      "\n"
      "data: {\"id\":\"...\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"content\":"
      "\"world\"},\"finish_reason\":null}]}\n"
      "\n"
      "data: {\"id\":\"...\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{},"
      "\"finish_reason\":\"stop\"}],\"x_formatted\":\"**Hello** world\",\"x_format\":\"markdown\"}\n"
      "\n"
      "data: [DONE]\n"
      "```\n"
      "\n"
      "**Streaming deltas** (`delta.content`) are always plain text for low-latency display.\n"
      "\n"
      "**`x_formatted`** — the final `finish_reason: stop` chunk includes `x_formatted` (formatted per "
      "`response_format`) and `x_format`. Use this for the clean final output.\n"
      "- `text`: same as streamed content\n"
      "- `markdown`: full HTML→Markdown with `**bold**`, `` `code` ``, `# headers`\n"
      "- `json`: extracted JSON block, ready for `JSON.parse()`";

// The path in the text is the one registered for getFlowJob below; renaming that route means
// changing it here too.
constexpr std::string_view QUEUE_FLOW_DESCRIPTION
    = "Queues the flow for async execution. Poll `/api/v1/flow-jobs/{id}` for status.";

// The example flow of the run and stream routes, the flow whose inputs ChatGptAskInputs describes.
constexpr std::string_view EXAMPLE_FLOW_ID = "chatgpt-ask";

// The format varies by caller: the run route shows `markdown`, while the stream route and the
// schema's own example show `text`.
Json run_inputs_example(std::string_view response_format)
{
    return Json::object({
        { "prompt", "Explain AI in 100 words" },
        { "response_format", std::string(response_format) },
    });
}

// For "markdown" the result holds `profileId` and, under `inputs`, the example prompt with
// `response_format` set to "markdown". Its shape has to follow flow_run_request_schema(), which
// requires `profileId`.
Json run_request_example(std::string_view response_format)
{
    return Json::object({
        { "profileId", "p1777164943261" },
        { "inputs", run_inputs_example(response_format) },
    });
}

// Only `profileId` is required, so a caller may leave out `inputs` and `options` or send null for
// them. `inputs` lists no properties, as its keys depend on the flow; the example shows those of
// one flow.
Schema flow_run_request_schema()
{
    return Schema::object({
                              { "profileId", Schema::string().description("Profile ID from `GET /api/v1/profiles`") },
                              { "inputs",
                                  Schema::object()
                                      .nullable()
                                      .example(run_inputs_example("text"))
                                      .description(RUN_INPUTS_DESCRIPTION) },
                              { "options",
                                  Schema::object({
                                                     { "headless", Schema::boolean().nullable() },
                                                     { "timeoutSec", Schema::integer().nullable() },
                                                 })
                                      .nullable() },
                          })
        .required({ "profileId" });
}

// No reference in this section leads here: `inputs` in FlowRunRequest stays open, and this schema
// describes beside it the keys of one flow. Leaving out `response_format` means "text" by the
// declared default.
Schema chatgpt_ask_inputs_schema()
{
    return Schema::object({
                              { "prompt", Schema::string().description("Question to send to ChatGPT") },
                              { "response_format",
                                  Schema::string()
                                      .enum_values({ "text", "markdown", "json" })
                                      .default_value("text")
                                      .description(RESPONSE_FORMAT_DESCRIPTION) },
                          })
        .required({ "prompt" });
}

// A synchronous run is over when its result is returned, so `status` has only the two final
// values. `output`, `durationMs` and `error` may each be null.
Schema flow_run_response_schema()
{
    return Schema::object({
        { "runId", Schema::string() },
        { "flowId", Schema::string() },
        { "status", Schema::string().enum_values({ "completed", "error" }) },
        { "success", Schema::boolean() },
        { "output", Schema::any().nullable() },
        { "durationMs", Schema::integer().nullable() },
        { "error", Schema::string().nullable() },
    });
}

// Unlike FlowRunRequest, this has no required members and lets `profileId` be null, so an empty
// object satisfies it.
Schema flow_job_request_schema()
{
    return Schema::object({
        { "inputs", Schema::object().nullable() },
        { "profileId", Schema::string().nullable() },
    });
}

// Adds `queued` and `running` to the status values of a synchronous run, because a job can be read
// before it ends.
Schema flow_job_record_schema()
{
    return Schema::object({
        { "id", Schema::string() },
        { "flowId", Schema::string() },
        { "status", Schema::string().enum_values({ "queued", "running", "completed", "error" }) },
        { "inputs", Schema::any().nullable() },
        { "profileId", Schema::string().nullable() },
        { "output", Schema::any().nullable() },
        { "error", Schema::string().nullable() },
        { "durationMs", Schema::integer().nullable() },
        { "createdAt", Schema::integer() },
        { "updatedAt", Schema::integer() },
    });
}

Operation flow_run_operation(std::string_view summary, std::string_view operation_id)
{
    return Operation(summary, operation_id, FLOW_RUNS_TAG);
}

}

void add_flow_run_section(DocumentParts& parts)
{
    parts.add_schema("FlowRunRequest", flow_run_request_schema());
    parts.add_schema("ChatGptAskInputs", chatgpt_ask_inputs_schema());
    parts.add_schema("FlowRunResponse", flow_run_response_schema());
    parts.add_schema("FlowJobRequest", flow_job_request_schema());
    parts.add_schema("FlowJobRecord", flow_job_record_schema());

    // An example on the request body takes precedence over one inside the schema, so this route
    // shows `markdown` although the shared schema's `inputs` example says `text`.
    parts.add_operation("/api/v1/flows/{id}/run", "post",
        flow_run_operation("Run flow (sync)", "runFlow")
            .description(RUN_FLOW_DESCRIPTION)
            .parameter(Parameter::path("id").example(std::string(EXAMPLE_FLOW_ID)))
            .request_body(
                RequestBody(Schema::ref("FlowRunRequest")).required().example(run_request_example("markdown")))
            .response("200", Response("Run result").content(Schema::ref("FlowRunResponse")))
            .response("404", Response("Flow not found"))
            .response("503", Response("Worker not running")));

    // The explicit media type replaces the default of content(). The string schema covers the
    // stream as a whole; the form of its events is told only in STREAM_FLOW_DESCRIPTION.
    parts.add_operation("/api/v1/flows/{id}/stream", "post",
        flow_run_operation("Run flow (SSE stream)", "streamFlow")
            .description(STREAM_FLOW_DESCRIPTION)
            .parameter(Parameter::path("id").example(std::string(EXAMPLE_FLOW_ID)))
            .request_body(RequestBody(Schema::ref("FlowRunRequest")).required().example(run_request_example("text")))
            .response("200", Response("SSE stream").content(Schema::string(), "text/event-stream"))
            .response("404", Response("Flow not found"))
            .response("503", Response("Worker not running")));

    // 202 says that the job was accepted, not that it has finished. The client takes `id` from the
    // returned record and polls the job route with it.
    parts.add_operation("/api/v1/flows/{id}/queue", "post",
        flow_run_operation("Queue flow (async job)", "queueFlow")
            .description(QUEUE_FLOW_DESCRIPTION)
            .parameter(Parameter::path("id"))
            .request_body(RequestBody(Schema::ref("FlowJobRequest")).required())
            .response("202", Response("Accepted").content(Schema::ref("FlowJobRecord"))));

    parts.add_operation("/api/v1/flow-jobs", "get",
        flow_run_operation("List flow jobs", "listFlowJobs")
            .response("200", Response("OK").content(Schema::array(Schema::ref("FlowJobRecord")))));

    parts.add_operation("/api/v1/flow-jobs/{id}", "get",
        flow_run_operation("Get flow job status", "getFlowJob")
            .parameter(Parameter::path("id"))
            .response("200", Response("Job record").content(Schema::ref("FlowJobRecord")))
            .response("404", Response("Not found")));
}

}
