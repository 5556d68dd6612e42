#include "flows/flow_trust_records.h"

#include "json/record_codec.h"
#include "json/strict_json.h"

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
    // Written piece by piece rather than built as a value first, whose order-keeping objects find each new key by
    // walking through the keys before it: a file of thousands of entries took seconds to write that way.
    json::JsonTextWriter out(json::JsonStyle::Pretty);
    out.begin_object();
    out.key("version");
    out.unsigned_integer(file.version);
    out.key("flows");
    out.begin_object();
    for (auto const& [flow_id, entry] : file.flows) {
        out.key(flow_id);
        json::write_json_text(out, entry);
    }
    out.end_object();
    out.end_object();
    return out.take();
}

}
