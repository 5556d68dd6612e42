#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/files.h"
#include "core/result.h"
#include "support/temp_dir.h"

extern char** environ;

// Tests of the Secret Service run in a child of this test program inside a private D-Bus session of its own
// (dbus-run-session), so they never touch the user's keyring: "keyring" starts GNOME Keyring's Secret Service
// there, unlocked; "activatable" starts none, but the session bus can start GNOME Keyring on demand, as many
// desktops do; "bare" runs a bus that knows no services at all, so no Secret Service can be had. The child
// knows which by this variable.
inline constexpr char const* SECRET_SERVICE_SESSION_VARIABLE = "ZOLTA_TEST_SECRET_SERVICE_SESSION";

inline std::string secret_service_session_kind()
{
    char const* kind = std::getenv(SECRET_SERVICE_SESSION_VARIABLE);
    return kind ? kind : "";
}

inline bool in_secret_service_session()
{
    return !secret_service_session_kind().empty();
}

struct ChildRun {
    int exit_status { -1 };
    std::string output;
};

// Runs this program again inside its own session bus with only the tests that `gtest_filter` names, with a
// fresh home, data and runtime folder. Fails when it cannot be started or does not end within a minute.
inline zolta::Result<ChildRun> run_in_secret_service_session(std::string_view kind, std::string const& gtest_filter)
{
    TempDir folder;
    auto const runtime_dir = folder / "run";
    std::filesystem::create_directories(runtime_dir);
    std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all);
    auto const output_path = folder / "output.txt";

    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        auto const equals = text.find('=');
        if (equals != std::string_view::npos)
            variables[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    variables.erase("DBUS_SESSION_BUS_ADDRESS");
    variables[SECRET_SERVICE_SESSION_VARIABLE] = std::string(kind);
    variables["HOME"] = folder.path().string();
    variables["XDG_DATA_HOME"] = (folder / "data").string();
    variables["XDG_RUNTIME_DIR"] = runtime_dir.string();
    // GLib and libsecret keep one-time allocations for the life of the process.
    auto asan = variables["ASAN_OPTIONS"];
    variables["ASAN_OPTIONS"] = asan.empty() ? "detect_leaks=0" : asan + ":detect_leaks=0";
    std::vector<std::string> environment;
    for (auto const& [name, value] : variables)
        environment.push_back(name + "=" + value);
    std::vector<char*> environment_pointers;
    for (auto& entry : environment)
        environment_pointers.push_back(entry.data());
    environment_pointers.push_back(nullptr);

    std::string const self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string const filter = "--gtest_filter=" + gtest_filter;
    std::string const script = kind == "keyring"
        ? R"(printf x | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 97; exec "$0" "$1")"
        : R"(exec "$0" "$1")";
    std::vector<std::string> arguments { "dbus-run-session" };
    if (kind == "bare") {
        // A session bus with no service folders: nothing on it can be started on demand.
        auto const config = folder / "bare-session.conf";
        std::string const text = "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:dir="
            + runtime_dir.string()
            + "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
              "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        if (auto written = zolta::write_file_atomic(config, text); !written)
            return zolta::fail("cannot write the bus configuration: {}", written.error());
        arguments.push_back("--config-file=" + config.string());
    }
    for (std::string const& argument : { std::string("--"), std::string("sh"), std::string("-c"), script, self, filter })
        arguments.push_back(argument);
    std::vector<char*> argument_pointers;
    for (auto& argument : arguments)
        argument_pointers.push_back(argument.data());
    argument_pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    int const spawned = ::posix_spawnp(&pid, "dbus-run-session", &actions, nullptr, argument_pointers.data(),
        environment_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return zolta::fail("cannot start dbus-run-session: {}", zolta::os_error_text(spawned));

    int const handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd ended { .fd = handle, .events = POLLIN, .revents = 0 };
    int ready = 0;
    do {
        ready = ::poll(&ended, 1, 60'000);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0)
        ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(handle);

    ChildRun run;
    run.output = zolta::read_file(output_path).value_or("");
    if (ready == 0)
        return zolta::fail("the Secret Service session did not end within a minute: {}", run.output);
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}
