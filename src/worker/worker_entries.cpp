/*
 * Locates the bundled programs and folders by trying candidate places in a fixed order, and fills
 * the browser cache by copying a folder tree. The two name searches are shared by the worker and
 * the agent tool, which differ in their resource folder, their list of names and what happens when
 * nothing is found: an error for the worker, an empty optional for the tool. File system calls use
 * the error_code forms, so that failures become results with a readable text instead of
 * exceptions.
 */
#include "worker/worker_entries.h"

#include <array>
#include <string_view>
#include <system_error>

#include "core/files.h"
#include "core/text.h"
#include "state/environment.h"

namespace zolta::helpers {

namespace fs = std::filesystem;

namespace {

// The names are those the application packages have used on every platform; looking for all of them costs a
// few stat calls and keeps a package built elsewhere usable.
constexpr std::array<std::string_view, 3> WORKER_NAMES = { "quorvex-worker.exe", "quorvex-worker",
    "quorvex-worker-macos" };
constexpr std::array<std::string_view, 2> MCP_NAMES = { "zolta-mcp.exe", "zolta-mcp" };

constexpr std::string_view NO_WORKER_ENTRY
    = "Cannot find drenik-worker/worker.py or bundled binary. Set QUORVEX_WORKER_ENTRY.";

template<std::size_t Count>
std::optional<fs::path> find_in_resources(AppPaths const& paths, fs::path const& folder,
    std::array<std::string_view, Count> const& names)
{
    // The order of the list is the order of preference: if several names exist in the folder, the
    // earliest one is used.
    for (auto name : names) {
        if (auto found = paths.resolve_resource(folder / name))
            return found;
    }
    return std::nullopt;
}

template<std::size_t Count>
std::optional<fs::path> find_beside_executable(AppPaths const& paths, std::array<std::string_view, Count> const& names)
{
    auto folder = paths.executable_dir();
    if (!folder)
        return std::nullopt;
    for (auto name : names) {
        fs::path candidate = *folder / name;
        if (path_exists(candidate))
            return candidate;
    }
    return std::nullopt;
}

std::string error_text(std::error_code const& error)
{
    return os_error_text(error.value());
}

}

Result<fs::path> resolve_worker_entry(AppPaths const& paths)
{
    // A configured path that does not exist is no error: the search goes on to the bundled places
    // as if the variable were unset.
    if (auto configured = environment_text("QUORVEX_WORKER_ENTRY"); configured && path_exists(*configured))
        return fs::path(*configured);
    if (auto found = find_in_resources(paths, "worker-bin", WORKER_NAMES))
        return *found;
    if (auto found = find_beside_executable(paths, WORKER_NAMES))
        return *found;
    return fail(std::string(NO_WORKER_ENTRY));
}

std::optional<fs::path> resolve_mcp_entry(AppPaths const& paths)
{
    if (auto found = find_in_resources(paths, "mcp-bin", MCP_NAMES))
        return found;
    return find_beside_executable(paths, MCP_NAMES);
}

std::optional<fs::path> resolve_cloak_bin_dir(AppPaths const& paths)
{
    auto found = paths.resolve_resource("cloak-bin");
    // With an error_code, `is_directory` answers false when the path cannot be examined instead of
    // throwing, so that case also yields nothing.
    std::error_code error;
    if (!found || !fs::is_directory(*found, error))
        return std::nullopt;
    return found;
}

std::optional<fs::path> configured_cloak_cache_dir()
{
    auto configured = environment_text("QUORVEX_CLOAK_CACHE_DIR");
    if (!configured)
        return std::nullopt;
    auto const trimmed = trim(*configured);
    if (trimmed.empty())
        return std::nullopt;
    return fs::path(std::string(trimmed));
}

Result<void> ensure_cloak_cache_populated(fs::path const& source, fs::path const& target)
{
    std::error_code error;
    fs::directory_iterator listing(target, error);
    // A default-constructed iterator is the end of a listing, so being unequal to it means at
    // least one entry. A target that cannot be listed, for example because it does not exist yet,
    // goes on to be created and filled.
    if (!error && listing != fs::directory_iterator())
        return {};
    // The target must exist before the copy begins, because `copy_dir_recursive` creates only the
    // subfolders below it.
    if (auto made = make_directories(target); !made)
        return fail("Không tạo được thư mục cache cloak {}: {}", quoted_path(target), made.error());
    return copy_dir_recursive(source, target);
}

Result<void> copy_dir_recursive(fs::path const& source, fs::path const& target)
{
    std::error_code error;
    fs::directory_iterator entries(source, error);
    if (error)
        return fail("Không đọc được {}: {}", quoted_path(source), error_text(error));

    // The loop advances by hand because a range-based for would use the increment that throws.
    for (fs::directory_iterator end; entries != end;) {
        fs::path const entry_path = entries->path();
        fs::path const destination = target / entry_path.filename();

        std::error_code kind_error;
        // `kind_error` is not examined: an entry whose kind cannot be determined counts as a file,
        // and the copy below then reports what is wrong with it.
        if (fs::is_directory(entry_path, kind_error)) {
            if (auto made = make_directories(destination); !made)
                return fail("Không tạo được {}: {}", quoted_path(destination), made.error());
            TRY(copy_dir_recursive(entry_path, destination));
        } else {
            std::error_code copy_error;
            // Existing files of the same name are replaced, whereas files found only in the target
            // are left alone, so copying over a filled folder merges the two.
            fs::copy_file(entry_path, destination, fs::copy_options::overwrite_existing, copy_error);
            if (copy_error)
                return fail("Không copy được {} -> {}: {}", quoted_path(entry_path), quoted_path(destination),
                    error_text(copy_error));
        }

        // A failed increment turns the iterator into the end iterator. Without the check the loop
        // would finish normally and an incomplete copy would be reported as success.
        entries.increment(error);
        if (error)
            return fail("Không đọc được entry trong {}: {}", quoted_path(source), error_text(error));
    }
    return {};
}

}
