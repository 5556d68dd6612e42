/*
 * Describes the browser-profile routes for the OpenAPI document. The helper functions each build
 * one schema tree; add_profile_section registers these trees under fixed names and then adds the
 * operations, whose bodies and responses mostly point back at them through Schema::ref. Both sides
 * hold the name as plain text, so renaming a schema means changing its add_schema call and each
 * ref to it. No state is kept between calls: whatever is built goes into the caller's
 * DocumentParts.
 */
#include "api_doc/openapi_sections.h"

namespace zolta::api_doc {

namespace {

// Reaches the operations of this section through profile_operation, so a change here regroups them
// all at once.
constexpr std::string_view PROFILES_TAG = "Profiles";

// Without a required list the members may be left out, but none is nullable, so a null does not
// fit. The coordinates are numbers rather than integers because they carry fractions, such as
// 34.0522.
Schema profile_fingerprint_schema()
{
    return Schema::object({
        { "os", Schema::string().example("windows") },
        { "timezone", Schema::string().example("America/Los_Angeles") },
        { "screenWidth", Schema::integer().example(1600) },
        { "screenHeight", Schema::integer().example(900) },
        { "latitude", Schema::number().example(34.0522) },
        { "longitude", Schema::number().example(-118.2437) },
        { "locale", Schema::string().example("en-US") },
    });
}

// The values of browserType form a closed list, so a new kind of browser has to be added here
// before the document admits it. Members that may be null are marked one by one; there is no
// required list, so the schema by itself does not promise that any member is present.
Schema profile_entry_schema()
{
    return Schema::object({
        { "id", Schema::string() },
        { "name", Schema::string() },
        { "profileDir", Schema::string() },
        { "proxy", Schema::string().nullable() },
        { "createdAt", Schema::integer() },
        { "fingerprint", Schema::ref("ProfileFingerprint").nullable() },
        { "headlessOverride", Schema::boolean().nullable() },
        { "browserType",
            Schema::string()
                .enum_values({ "chrome-cdp", "cloak", "adspower", "gologin", "multilogin" })
                .example("adspower") },
        { "proxyId", Schema::string().nullable() },
        { "remoteProfileId", Schema::string().nullable() },
        { "remoteApiUrl", Schema::string().nullable() },
    });
}

// The required call is chained to the outer object, after its closing brace, and yields
// "required": ["name"]. The proxy may be left out or sent as null.
Schema create_profile_request_schema()
{
    return Schema::object({
                              { "name", Schema::string() },
                              { "proxy", Schema::string().nullable() },
                          })
        .required({ "name" });
}

// There is no required list at either level, so even an empty object fits and a caller can send
// just the members to change.
Schema update_profile_request_schema()
{
    // The fingerprint of an update is written out in full rather than referring to ProfileFingerprint,
    // because every member of it may be left out or null.
    return Schema::object({
        { "name", Schema::string().nullable() },
        { "fingerprint",
            Schema::object({
                { "locale", Schema::string().nullable() },
                { "timezone", Schema::string().nullable() },
                { "os", Schema::string().nullable() },
                { "screenWidth", Schema::integer().nullable() },
                { "screenHeight", Schema::integer().nullable() },
                { "latitude", Schema::number().nullable() },
                { "longitude", Schema::number().nullable() },
            })
                .nullable() },
    });
}

// Returns a temporary, which is what lets callers chain the modifiers of Operation, as these can
// be called on rvalues only.
Operation profile_operation(std::string_view summary, std::string_view operation_id)
{
    return Operation(summary, operation_id, PROFILES_TAG);
}

}

void add_profile_section(DocumentParts& parts)
{
    parts.add_schema("ProfileFingerprint", profile_fingerprint_schema());
    parts.add_schema("ProfileEntry", profile_entry_schema());
    parts.add_schema("CreateProfileRequest", create_profile_request_schema());
    parts.add_schema("UpdateProfileRequest", update_profile_request_schema());

    // A path with several methods is passed once for each method, here with "get" and then with
    // "post".
    parts.add_operation("/api/v1/profiles", "get",
        profile_operation("List profiles", "listProfiles")
            .response("200", Response("OK").content(Schema::array(Schema::ref("ProfileEntry")))));
    parts.add_operation("/api/v1/profiles", "post",
        profile_operation("Create profile", "createProfile")
            .request_body(RequestBody(Schema::ref("CreateProfileRequest")).required())
            .response("200", Response("Created profile").content(Schema::ref("ProfileEntry"))));

    // OpenAPI matches path parameters to the template by name, so the "id" given to
    // Parameter::path must stay the same as the {id} in the path.
    parts.add_operation("/api/v1/profiles/{id}", "put",
        profile_operation("Update profile", "updateProfile")
            .parameter(Parameter::path("id"))
            .request_body(RequestBody(Schema::ref("UpdateProfileRequest")).required())
            .response("200", Response("Updated profile").content(Schema::ref("ProfileEntry")))
            .response("404", Response("Not found")));

    // A response shape used by a single operation is written in place instead of being registered
    // under a name.
    parts.add_operation("/api/v1/profiles/{id}/open-browser", "post",
        profile_operation("Open browser for profile", "openProfileBrowser")
            .parameter(Parameter::path("id"))
            .response("200",
                Response("OK").content(Schema::object({
                    { "ok", Schema::boolean() },
                    { "sessionId", Schema::string() },
                }))));

    // OkResponse is not among the schemas added above, so this reference holds only while the
    // document gets that name from another section.
    parts.add_operation("/api/v1/profiles/{id}/close-browser", "post",
        profile_operation("Close browser for profile", "closeProfileBrowser")
            .parameter(Parameter::path("id"))
            .response("200", Response("OK").content(Schema::ref("OkResponse"))));

    parts.add_operation("/api/v1/profiles/{id}/force-release", "post",
        profile_operation("Force-release profile browser session", "forceReleaseProfile")
            .parameter(Parameter::path("id"))
            .response("200",
                Response("OK").content(Schema::object({
                    { "ok", Schema::boolean() },
                    { "removed", Schema::boolean() },
                }))));
}

}
