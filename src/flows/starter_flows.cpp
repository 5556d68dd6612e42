/*
 * Restores missing starter flows: it finds the `flows` folder beside the worker entry, filters its
 * files by the built-in id list, and copies those whose names are free in the user's folder. A
 * missing folder ends the work quietly, while a failed copy is reported and the loop goes on.
 */
#include "flows/starter_flows.h"

#include <cstdio>

#include "core/files.h"
#include "core/text.h"
#include "state/worker_state.h"

namespace zolta::flows {

namespace fs = std::filesystem;

bool is_starter_flow(std::string_view id)
{
    std::string_view rest = STARTER_FLOW_LIST;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty() || line.starts_with('#'))
            continue;
        if (line == id)
            return true;
    }
    return false;
}

std::optional<fs::path> bundled_flows_dir_for(std::optional<fs::path> const& worker_entry)
{
    if (!worker_entry || !worker_entry->has_parent_path())
        return std::nullopt;
    auto folder = worker_entry->parent_path() / "flows";
    std::error_code error;
    if (!fs::is_directory(folder, error))
        return std::nullopt;
    return folder;
}

std::optional<fs::path> resolve_bundled_flows_dir(WorkerState const& state)
{
    return bundled_flows_dir_for(state.worker_entry());
}

void seed_starter_flows_between(fs::path const& bundled_dir, fs::path const& user_dir, ErrorLine const& error_line)
{
    // This compares spelling only. Two spellings of one folder pass it, but each target then
    // already exists and is skipped below.
    if (bundled_dir == user_dir)
        return;
    std::error_code error;
    fs::directory_iterator entries(bundled_dir, error);
    if (error)
        return;
    for (fs::directory_iterator end; entries != end; entries.increment(error)) {
        if (error)
            return;
        auto const& source = entries->path();
        // `native()` refers into a temporary path, so `auto` has to make a copy here.
        auto extension = source.extension().native();
        auto stem = source.stem().native();
        if (extension != ".json" || !is_valid_utf8(stem) || !is_starter_flow(stem))
            continue;

        auto target = user_dir / source.filename();
        std::error_code status_error;
        // Anything already at the target, even a broken link, is the user's and stays.
        auto existing = fs::symlink_status(target, status_error).type();
        // `none` means the status could not be read; the copy is then tried, and its error is
        // reported if it fails.
        if (existing != fs::file_type::not_found && existing != fs::file_type::none)
            continue;

        std::error_code copy_error;
        // `copy_options::none` makes the copy fail if the target has appeared since the check, so
        // it is not overwritten.
        fs::copy_file(source, target, fs::copy_options::none, copy_error);
        if (copy_error) {
            error_line(fmt::format("[flows] cannot seed {} into user flows dir: {}", quoted_path(source.filename()),
                os_error_text(copy_error.value())));
        }
    }
}

void seed_starter_flows(WorkerState const& state)
{
    auto bundled = resolve_bundled_flows_dir(state);
    if (!bundled)
        return;
    seed_starter_flows_between(*bundled, state.user_flows_dir(), [](std::string_view line) {
        // A string_view need not end in a null character, so the length is passed explicitly.
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    });
}

}
