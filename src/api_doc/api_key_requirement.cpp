/*
 * Walks the paths of a finished OpenAPI document and sets `security` on the operations under the
 * protected prefix, replacing a value already there. It finds nothing to mark while `paths` is
 * missing, so it has to run after the path items are in place.
 */
#include "api_doc/api_key_requirement.h"

#include <string_view>

namespace zolta::api_doc {

namespace {

constexpr std::string_view PROTECTED_PATH_PREFIX = "/api/v1/";
constexpr std::string_view OPERATION_METHODS[] = { "get", "post", "put", "delete", "patch" };

nlohmann::json api_key_security()
{
    auto requirement = nlohmann::json::object();
    // The empty array means no scopes. The key has to match the name that security_schemes() in
    // openapi_document.cpp gives the scheme.
    requirement["ApiKeyAuth"] = nlohmann::json::array();
    return nlohmann::json::array({ std::move(requirement) });
}

}

void apply_api_key_requirement(nlohmann::json& document)
{
    if (!document.is_object())
        return;
    auto paths = document.find("paths");
    if (paths == document.end() || !paths->is_object())
        return;
    for (auto& [path, item] : paths->items()) {
        // A byte comparison: "/API/v1/" or "/api/v1" without the slash is not under the protected prefix.
        if (!std::string_view(path).starts_with(PROTECTED_PATH_PREFIX) || !item.is_object())
            continue;
        for (auto method : OPERATION_METHODS) {
            auto operation = item.find(method);
            if (operation != item.end() && operation->is_object())
                (*operation)["security"] = api_key_security();
        }
    }
}

}
