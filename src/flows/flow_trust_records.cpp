#include "flows/flow_trust_records.h"

#include "json/record_codec.h"

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::TrustEntry)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::TrustView)

namespace zolta {

Result<TrustFile> parse_trust_file(std::string_view text)
{
    auto value = TRY(json::parse_json_strict(text));
    if (!value.is_object())
        return fail(json::invalid_type(value, "struct TrustFile"));

    // The flows map is not a record of its own, so this reader walks the two top-level keys by hand; the strict
    // parser has already refused a key given twice.
    TrustFile file;
    for (auto const& [key, member] : value.get_ref<nlohmann::json::object_t const&>()) {
        if (key == "version") {
            file.version = TRY(json::read_record<std::uint32_t>(member));
        } else if (key == "flows") {
            if (!member.is_object())
                return fail(json::invalid_type(member, "a map"));
            for (auto const& [flow_id, entry] : member.get_ref<nlohmann::json::object_t const&>())
                file.flows.emplace(flow_id, TRY(json::read_record<TrustEntry>(entry)));
        }
    }
    return file;
}

std::string trust_file_text(TrustFile const& file)
{
    auto flows = nlohmann::ordered_json::object();
    for (auto const& [flow_id, entry] : file.flows)
        flows[flow_id] = json::to_json_value(entry);
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = file.version;
    out["flows"] = std::move(flows);
    return json::dump_json(out, json::JsonStyle::Pretty);
}

}
