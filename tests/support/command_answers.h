#pragma once

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "json/strict_json.h"
#include "platform/command_registry.h"

// A command's answer as the page reads it: a value as it is, a shared text read back (its members in the order
// of the text).
inline zolta::Result<nlohmann::ordered_json> answer_value(zolta::Result<zolta::platform::CommandAnswer> answer)
{
    if (!answer)
        return zolta::fail(std::move(answer).error());
    if (auto* value = std::get_if<nlohmann::ordered_json>(&*answer))
        return std::move(*value);
    return zolta::json::parse_ordered_json(*std::get<zolta::platform::SharedJsonText>(*answer),
        zolta::json::DuplicateKeys::Refuse);
}

// The same in the generic form, for tests that compare answers as nlohmann::json values.
inline zolta::Result<nlohmann::json> generic_answer(zolta::Result<zolta::platform::CommandAnswer> answer)
{
    auto value = answer_value(std::move(answer));
    if (!value)
        return zolta::fail(std::move(value).error());
    return zolta::json::to_sorted_json(std::move(*value));
}
