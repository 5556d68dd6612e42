#include "state/stale_temporaries.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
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

std::optional<pid_t> process_id(std::string_view digits)
{
    if (digits.empty() || digits.size() > 10 || digits.front() == '0')
        return std::nullopt;
    pid_t process = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), process);
    if (error != std::errc {} || end != digits.data() + digits.size() || process <= 0)
        return std::nullopt;
    return process;
}

// The writer of what follows a ".tmp-" mark: "{pid}-{random}" or, from an older version, "{random}".
std::optional<OurTemporaryName> writer_of(std::string_view after_mark)
{
    if (is_random_part(after_mark))
        return OurTemporaryName { .writer = OurTemporaryName::Writer::Unnamed };
    if (after_mark.size() < RANDOM_PART_LENGTH + 2 || !is_random_part(after_mark.substr(after_mark.size() - RANDOM_PART_LENGTH)))
        return std::nullopt;
    auto head = after_mark.substr(0, after_mark.size() - RANDOM_PART_LENGTH);
    if (!head.ends_with('-'))
        return std::nullopt;
    auto process = process_id(head.substr(0, head.size() - 1));
    if (!process)
        return std::nullopt;
    return OurTemporaryName { .writer = OurTemporaryName::Writer::Named, .process = *process };
}

bool process_is_gone(pid_t process)
{
    // Another user's process answers EPERM: it exists.
    return ::kill(process, 0) != 0 && errno == ESRCH;
}

}

std::optional<OurTemporaryName> our_temporary_name(std::string_view name)
{
    if (name == MANIFEST_TEMPORARY_NAME)
        return OurTemporaryName { .writer = OurTemporaryName::Writer::Manifest };
    if (name.starts_with(TRUST_TEMPORARY_PREFIX))
        return writer_of(name.substr(TRUST_TEMPORARY_PREFIX.size()));
    if (name.starts_with('.') && name.ends_with(CLAIM_SUFFIX) && name.size() > 1 + CLAIM_SUFFIX.size())
        return OurTemporaryName { .writer = OurTemporaryName::Writer::Claim };
    // ".{file}.tmp-...", where the file's own name is not empty. The random part may hold the mark's characters,
    // so the mark is looked for before the shortest tail that can follow it.
    if (!name.starts_with('.') || name.size() <= 1 + TEMPORARY_MARK.size() + RANDOM_PART_LENGTH)
        return std::nullopt;
    auto const search_end = name.size() - RANDOM_PART_LENGTH;
    auto const mark = name.substr(0, search_end).rfind(TEMPORARY_MARK);
    if (mark == std::string_view::npos || mark <= 1)
        return std::nullopt;
    return writer_of(name.substr(mark + TEMPORARY_MARK.size()));
}

bool is_stale_temporary_name(std::string_view name)
{
    return our_temporary_name(name).has_value();
}

bool may_remove_temporary(OurTemporaryName const& name, std::chrono::seconds age)
{
    switch (name.writer) {
    case OurTemporaryName::Writer::Named:
        return process_is_gone(name.process);
    case OurTemporaryName::Writer::Manifest:
    case OurTemporaryName::Writer::Claim:
        return true;
    case OurTemporaryName::Writer::Unnamed:
        return age >= UNNAMED_TEMPORARY_AGE;
    }
    return false;
}

std::size_t remove_stale_temporaries(fs::path const& folder)
{
    std::size_t removed = 0;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        auto name = our_temporary_name(entries->path().filename().native());
        if (!name)
            continue;
        // NOTE: A link is looked at, and removed, as the link itself; what it points to is never touched.
        struct stat status { };
        if (::lstat(entries->path().c_str(), &status) != 0 || S_ISDIR(status.st_mode))
            continue;
        auto const age = std::chrono::seconds(std::time(nullptr) - status.st_mtime);
        if (!may_remove_temporary(*name, age))
            continue;
        if (::unlink(entries->path().c_str()) == 0)
            ++removed;
    }
    return removed;
}

std::size_t remove_stale_temporaries_of_app(fs::path const& app_data_dir, fs::path const& user_flows_dir)
{
    std::size_t removed = remove_stale_temporaries(app_data_dir) + remove_stale_temporaries(app_data_dir / INCOMING_BODIES_FOLDER)
        + remove_stale_temporaries(user_flows_dir) + remove_stale_temporaries(flow_edits::backup_root(user_flows_dir));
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
