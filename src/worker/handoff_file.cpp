#include "worker/handoff_file.h"

#include <cerrno>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/text.h"
#include "json/strict_json.h"
#include "state/environment.h"
#include "worker/worker_protocol.h"

namespace zolta {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> home_folder()
{
    for (char const* name : { "HOME", "USERPROFILE" }) {
        // An empty HOME would make the path relative to whatever folder the application runs in, where the
        // agent tool would never look; it counts as unset.
        if (auto value = environment_text(name); value && !value->empty())
            return value;
    }
    return std::nullopt;
}

}

std::optional<fs::path> runtime_handoff_path()
{
    auto home = home_folder();
    if (!home)
        return std::nullopt;
    return fs::path(*home) / ".zolta" / "runtime.json";
}

std::string runtime_handoff_text(std::string_view host, std::uint16_t port, std::string_view token, long pid)
{
    // Written through the JSON writer so that a host or token with quotes or control characters still makes
    // valid JSON; for the usual values the bytes are the plain five-line layout the agent tool reads.
    nlohmann::ordered_json content;
    content["worker_url"] = worker_base_url(host, port);
    content["worker_token"] = std::string(token);
    content["pid"] = pid;
    return json::dump_json(content, json::JsonStyle::Pretty) + "\n";
}

Result<void> write_runtime_handoff(std::string_view host, std::uint16_t port, std::string_view token)
{
    auto path = runtime_handoff_path();
    if (!path)
        return {};
    auto const folder = path->parent_path();
    if (auto made = ensure_private_directory(folder); !made)
        return fail("Cannot create folder {}: {}", quoted_path(folder), made.error());
    auto const text = runtime_handoff_text(host, port, token, static_cast<long>(::getpid()));
    if (auto written = write_private_file_atomic(*path, text); !written)
        return fail("Cannot write {}: {}", quoted_path(*path), written.error());
    return {};
}

Result<void> clear_runtime_handoff()
{
    auto path = runtime_handoff_path();
    if (!path)
        return {};
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
        return fail("Cannot delete {}: {}", quoted_path(*path), os_error_text(errno));
    return {};
}

}
