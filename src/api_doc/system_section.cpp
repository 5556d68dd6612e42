/*
 * Describes the routes for health, image upload, the simple flow runner and file serving in the
 * OpenAPI document. The longer texts are constants at the top, and add_system_section registers
 * the one named schema and then adds the operations with those texts. Unlike the profile and queue
 * sections, it passes a tag to each Operation directly, because its routes are spread over several
 * tags. The descriptions mention routes and field names in plain prose, so they must be kept in
 * step with the operations by hand.
 */
#include "api_doc/openapi_sections.h"

namespace zolta::api_doc {

namespace {

constexpr std::string_view SYSTEM_TAG = "System";
constexpr std::string_view FILES_TAG = "Files";

// Names the /upload route and the url member of its answer, so a change to either in
// add_system_section has to be repeated here.
constexpr std::string_view VARS_DESCRIPTION
    = "Flow input variables. Image-type inputs (e.g. `input_images`) accept: (a) a public/remote image URL, (b) a "
      "JSON array of URLs for multiple images, or (c) a file path on the server. To send a local file, first POST "
      "it to /upload and pass the returned `url` here.";

// Goes to the operation itself, while the field name it quotes, file, is defined by
// upload_request_schema.
constexpr std::string_view UPLOAD_MEDIA_DESCRIPTION
    = "Upload a raw image file (multipart/form-data, field `file`). The type is verified from the file's magic "
      "bytes — only JPEG, PNG, GIF, and WebP are accepted; SVG and non-image files are rejected. Returns a "
      "reachable URL — uses the configured Public URL when set so it works for remote callers. Pass the returned "
      "`url` into a flow's image input (e.g. `vars.input_images`), or into a JSON array for multiple images.";

constexpr std::string_view RUN_FLOW_SIMPLE_DESCRIPTION
    = "Proxies directly to the Python worker. Resolves `profileId` to browser config. No auth required. Image "
      "inputs accept a remote URL, a JSON array of URLs (multiple images), or a server path; use POST /upload to "
      "send a local file and pass back its `url`.";

constexpr std::string_view SERVE_FILE_DESCRIPTION
    = "Returns file content (image/video). Path must be inside the library or Downloads folder.";

// Extra members are allowed twice, at different levels: the inner call opens vars, which lists no
// properties since the inputs differ from flow to flow, and the outer call lets the body carry
// members beyond the five listed. There is no required list, so an empty object fits.
Schema simple_run_request_schema()
{
    return Schema::object({
                              { "profileId",
                                  Schema::string().nullable().description(
                                      "Profile ID to resolve browser config from") },
                              { "browserType", Schema::string().nullable() },
                              { "remoteProfileId", Schema::string().nullable() },
                              { "remoteApiUrl", Schema::string().nullable() },
                              { "vars",
                                  Schema::object().nullable().additional_properties().description(VARS_DESCRIPTION) },
                          })
        .additional_properties();
}

// In OpenAPI a string with the format "binary" stands for raw file content. As the body is
// multipart, the property name is also the name of the form field.
Schema upload_request_schema()
{
    return Schema::object({ { "file", Schema::string().format("binary") } }).required({ "file" });
}

}

void add_system_section(DocumentParts& parts)
{
    parts.add_schema("SimpleRunRequest", simple_run_request_schema());

    parts.add_operation("/api/health", "get",
        Operation("Health check", "getHealth", SYSTEM_TAG)
            .response("200",
                Response("OK").content(Schema::object({
                    { "ok", Schema::boolean() },
                    { "message", Schema::string() },
                }))));

    // The media type is passed explicitly because RequestBody would otherwise describe the upload
    // as JSON. The answer keeps the default and is JSON. Refusals are listed as separate statuses:
    // 400 for the file itself and 403 for the origin of the request.
    parts.add_operation("/upload", "post",
        Operation("Upload an image file", "uploadMedia", FLOWS_TAG)
            .description(UPLOAD_MEDIA_DESCRIPTION)
            .request_body(RequestBody(upload_request_schema(), "multipart/form-data").required())
            .response("200",
                Response("Uploaded").content(Schema::object({
                    { "ok", Schema::boolean() },
                    { "url", Schema::string() },
                    { "path", Schema::string() },
                    { "filename", Schema::string() },
                })))
            .response("400", Response("Missing/invalid/too-large file"))
            .response("403", Response("Cross-origin access denied")));

    // The body is not marked as required, and OpenAPI treats such a body as optional, so a flow
    // may be run without one. The 200 answer has no schema and leaves the shape of the worker's
    // reply open.
    parts.add_operation("/run/{flowId}", "post",
        Operation("Run flow (simple proxy)", "runFlowSimple", FLOWS_TAG)
            .description(RUN_FLOW_SIMPLE_DESCRIPTION)
            .parameter(Parameter::path("flowId"))
            .request_body(RequestBody(Schema::ref("SimpleRunRequest")))
            .response("200", Response("Worker response"))
            .response("404", Response("Profile not found"))
            .response("503", Response("Worker not running")));
    // Shares the path with the POST above but needs an operation id of its own, as ids must be
    // unique in a document. It documents no body and no query parameters.
    parts.add_operation("/run/{flowId}", "get",
        Operation("Run flow (simple proxy, GET)", "runFlowSimpleGet", FLOWS_TAG)
            .parameter(Parameter::path("flowId"))
            .response("200", Response("Worker response")));

    // Here "path" is the name of a query parameter, not a part of the URL template. Its
    // description is chained on the Parameter and so ends up beside the schema, not in it.
    parts.add_operation("/api/v1/files", "get",
        Operation("Serve a local file", "serveFile", FILES_TAG)
            .description(SERVE_FILE_DESCRIPTION)
            .parameter(Parameter::query("path").description("Absolute file path"))
            .response("200", Response("File content"))
            .response("403", Response("Path not allowed"))
            .response("404", Response("Not found")));
}

}
