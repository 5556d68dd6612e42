#include "state/dev_secrets_dir.h"

#include <mutex>

namespace zolta::dev_secrets {

namespace {

std::mutex g_mutex;
std::optional<std::filesystem::path> g_dir;

}

bool set_dir(std::filesystem::path folder)
{
    std::lock_guard lock(g_mutex);
    if (g_dir)
        return false;
    g_dir = std::move(folder);
    return true;
}

std::optional<std::filesystem::path> dir()
{
    std::lock_guard lock(g_mutex);
    return g_dir;
}

}
