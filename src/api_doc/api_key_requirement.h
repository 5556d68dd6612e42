#pragma once

#include <nlohmann/json.hpp>

namespace zolta::api_doc {

// Marks every operation under "/api/v1/" as needing the API key: its `security` member becomes
// [{"ApiKeyAuth": []}]. Paths outside that prefix, members of a path item that are not operations and
// anything that is not an object are left as they are, so a partial or odd document is never refused.
void apply_api_key_requirement(nlohmann::json& document);

}
