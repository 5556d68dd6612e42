#include "state/stale_temporaries.h"

#include <algorithm>

#include <unistd.h>

#include "flows/flow_edits.h"

namespace zolta::state {

namespace fs = std::filesystem;

namespace {

// The random part of a temporary name: 9 random bytes in URL-safe base64 without padding.
constexpr std::size_t RANDOM_PART_LENGTH = 12;
constexpr std::string_view TEMPORARY_MARK = ".tmp-";
constexpr std::string_view TRUST_TEMPORARY_PREFIX = "flow-trust.json.tmp-";
constexpr std::string_view MANIFEST_TEMPORARY_NAME = "store-installed.json.tmp";

bool is_random_part(std::string_view text)
{
    return text.size() == RANDOM_PART_LENGTH && std::ranges::all_of(text, [](char character) {
        return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z')
            || (character >= '0' && character <= '9') || character == '-' || character == '_';
    });
}

}

bool is_stale_temporary_name(std::string_view name)
{
    if (name == MANIFEST_TEMPORARY_NAME)
        return true;
    if (name.starts_with(TRUST_TEMPORARY_PREFIX))
        return is_random_part(name.substr(TRUST_TEMPORARY_PREFIX.size()));
    // ".{file}.tmp-{random}", where the file's own name is not empty.
    if (name.size() <= 1 + TEMPORARY_MARK.size() + RANDOM_PART_LENGTH || !name.starts_with('.'))
        return false;
    auto const random_start = name.size() - RANDOM_PART_LENGTH;
    auto const mark_start = random_start - TEMPORARY_MARK.size();
    return mark_start > 1 && name.substr(mark_start, TEMPORARY_MARK.size()) == TEMPORARY_MARK
        && is_random_part(name.substr(random_start));
}

std::size_t remove_stale_temporaries(fs::path const& folder)
{
    std::size_t removed = 0;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        if (!is_stale_temporary_name(entries->path().filename().native()))
            continue;
        std::error_code type_error;
        // NOTE: A link is removed as the link itself; what it points to is never touched.
        if (entries->symlink_status(type_error).type() == fs::file_type::directory || type_error)
            continue;
        if (::unlink(entries->path().c_str()) == 0)
            ++removed;
    }
    return removed;
}

std::size_t remove_stale_temporaries_of_app(fs::path const& app_data_dir, fs::path const& user_flows_dir)
{
    std::size_t removed = remove_stale_temporaries(app_data_dir) + remove_stale_temporaries(user_flows_dir);
    std::error_code error;
    fs::directory_iterator slugs(flow_edits::history_root(user_flows_dir), error);
    for (; !error && slugs != fs::directory_iterator(); slugs.increment(error)) {
        std::error_code type_error;
        if (slugs->symlink_status(type_error).type() == fs::file_type::directory && !type_error)
            removed += remove_stale_temporaries(slugs->path());
    }
    return removed;
}

}
