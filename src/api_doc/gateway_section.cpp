/*
 * Describes three routes in the shape of the OpenAI API: listing models, chat completion and image
 * generation. The request schemas are built in place instead of being registered by name, and the
 * answers have a description but no schema. The paths start with "/v1/", not "/api/v1/", so
 * apply_api_key_requirement leaves these operations unmarked.
 */
#include "api_doc/openapi_sections.h"

namespace zolta::api_doc {

namespace {

constexpr std::string_view GATEWAY_TAG = "AI API (OpenAI-compatible)";

// An SDK appends its route to `base_url`, so a base ending in `/v1` plus `/models` gives
// "/v1/models", the path registered below. Moving the routes means changing this text too.
constexpr std::string_view LIST_MODELS_DESCRIPTION
    = "Lists AI models exposed by ai-api flows. Point any OpenAI SDK at this gateway: `base_url = <this server>/v1`, "
      "`api_key = <your gateway key>`.";

constexpr std::string_view CHAT_COMPLETIONS_DESCRIPTION
    = "Drives a logged-in ChatGPT/Gemini browser session via the bound API profile and returns an OpenAI "
      "`chat.completion`. `model` selects the flow (e.g. `gpt-4o`, `gemini-2.5-pro`). The bound profile is "
      "configured in the app (API → API Keys → Profile).";

constexpr std::string_view IMAGES_GENERATIONS_DESCRIPTION
    = "Generates images via a logged-in ChatGPT/Gemini session and returns OpenAI `{ data: [{ url }] }`. `model` "
      "selects the flow (e.g. `dall-e-3`→ChatGPT image, `gemini-image`).";

// `messages` holds open objects: the schema says nothing of the members of a message. `stream` may
// be left out.
Schema chat_completions_request_schema()
{
    return Schema::object({
                              { "model", Schema::string().example("gpt-4o") },
                              { "messages", Schema::array(Schema::object()) },
                              { "stream", Schema::boolean() },
                          })
        .required({ "model", "messages" });
}

// Only `image` may be left out; it is described as a URL in a string, not as uploaded bytes.
Schema images_generations_request_schema()
{
    return Schema::object({
                              { "model", Schema::string().example("dall-e-3") },
                              { "prompt", Schema::string() },
                              { "image", Schema::string().description("Optional reference image URL") },
                          })
        .required({ "model", "prompt" });
}

}

void add_gateway_section(DocumentParts& parts)
{
    parts.add_operation("/v1/models", "get",
        Operation("List models (OpenAI-compatible)", "oaiListModels", GATEWAY_TAG)
            .description(LIST_MODELS_DESCRIPTION)
            .response("200", Response("OpenAI model list")));

    // Here 401 is described as a missing login to the AI service, which is a separate matter from
    // the caller's gateway key.
    parts.add_operation("/v1/chat/completions", "post",
        Operation("Chat completion (OpenAI-compatible)", "oaiChatCompletions", GATEWAY_TAG)
            .description(CHAT_COMPLETIONS_DESCRIPTION)
            .request_body(RequestBody(chat_completions_request_schema()))
            .response("200", Response("OpenAI chat.completion"))
            .response("401", Response("Not logged in to the AI service (authentication_error)"))
            .response("422", Response("Content filtered / no output"))
            .response("504", Response("Generation timed out")));

    parts.add_operation("/v1/images/generations", "post",
        Operation("Image generation (OpenAI-compatible)", "oaiImagesGenerations", GATEWAY_TAG)
            .description(IMAGES_GENERATIONS_DESCRIPTION)
            .request_body(RequestBody(images_generations_request_schema()))
            .response("200", Response("OpenAI image response"))
            .response("401", Response("Not logged in (authentication_error)"))
            .response("422", Response("Content filtered / no image produced")));
}

}
