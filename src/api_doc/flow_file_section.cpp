/*
 * Describes the routes that list, save, read, update and delete flow files. add_flow_file_section
 * registers two named schemas and then adds the operations of two paths, where calls with the same
 * path but another method share one path item. References are plain names, so the text given to
 * add_schema and to Schema::ref must stay equal.
 */
#include "api_doc/openapi_sections.h"

namespace zolta::api_doc {

namespace {

// `default` and the elements of `options` have no fixed type here; the type is named by the text
// in `typeName`.
Schema flow_input_def_schema()
{
    // `required` is a property of a flow input here, not the schema's list of required properties.
    return Schema::object({
        { "name", Schema::string() },
        { "typeName", Schema::string().example("string") },
        { "required", Schema::boolean() },
        { "default", Schema::any() },
        { "description", Schema::string().nullable() },
        { "label", Schema::string().nullable() },
        { "options", Schema::array(Schema::any()) },
    });
}

// One entry of the list route; the flow JSON itself is read through the route with the id.
Schema flow_file_summary_schema()
{
    return Schema::object({
        { "id", Schema::string() },
        { "title", Schema::string().nullable() },
        { "description", Schema::string().nullable() },
        { "tags", Schema::array(Schema::string()) },
        { "coverImage", Schema::string().nullable() },
        { "modifiedAt", Schema::integer() },
        { "inputs", Schema::array(Schema::ref("FlowInputDef")) },
        { "filePath", Schema::string() },
    });
}

}

void add_flow_file_section(DocumentParts& parts)
{
    parts.add_schema("FlowInputDef", flow_input_def_schema());
    parts.add_schema("FlowFileSummary", flow_file_summary_schema());

    parts.add_operation("/api/v1/flows", "get",
        Operation("List flows", "listFlows", FLOWS_TAG)
            .response("200", Response("OK").content(Schema::array(Schema::ref("FlowFileSummary")))));
    // The id travels in the body here, not in the path. The schema is an open object, so only its
    // description tells the caller that `id` must be there.
    parts.add_operation("/api/v1/flows", "post",
        Operation("Save / upsert a flow", "saveFlow", FLOWS_TAG)
            .request_body(
                RequestBody(Schema::object().description("Full flow JSON (must contain an `id` field)")).required())
            .response("200",
                Response("Saved").content(Schema::object({
                    { "ok", Schema::boolean() },
                    { "id", Schema::string() },
                    { "path", Schema::string() },
                }))));

    // The name given to Parameter::path has to equal the name in braces, as OpenAPI matches the
    // two by text.
    parts.add_operation("/api/v1/flows/{id}", "get",
        Operation("Get flow JSON", "getFlow", FLOWS_TAG)
            .parameter(Parameter::path("id"))
            .response("200", Response("Flow JSON"))
            .response("404", Response("Not found")));
    parts.add_operation("/api/v1/flows/{id}", "put",
        Operation("Update flow", "updateFlow", FLOWS_TAG)
            .parameter(Parameter::path("id"))
            .request_body(RequestBody(Schema::object()).required())
            .response("200", Response("Saved")));
    parts.add_operation("/api/v1/flows/{id}", "delete",
        Operation("Delete flow", "deleteFlow", FLOWS_TAG)
            .parameter(Parameter::path("id"))
            .response("200", Response("OK")));
}

}
