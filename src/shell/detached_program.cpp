/*
 * Spawns a program with posix_spawnp, then hands its process id to a blocking task that polls
 * until the child has been collected. The argument array and the output redirection are prepared
 * first, and a failure there or in the spawn returns before any task exists. The child's id is the
 * only thing the task shares with the caller.
 */
#include "shell/detached_program.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "core/files.h"
#include "core/open_file_limit.h"

extern char** environ;

namespace zolta::shell {

namespace {

constexpr std::chrono::milliseconds REAP_INTERVAL { 250 };

// Copying is deleted because two owners would destroy the same file actions; a failed init leaves
// nothing to destroy.
class SpawnActions {
public:
    SpawnActions() { m_ok = posix_spawn_file_actions_init(&m_actions) == 0; }
    ~SpawnActions()
    {
        if (m_ok)
            posix_spawn_file_actions_destroy(&m_actions);
    }
    SpawnActions(SpawnActions const&) = delete;
    SpawnActions& operator=(SpawnActions const&) = delete;

    int silence_output()
    {
        // The constructor cannot return an error, so a failed init is reported here.
        if (!m_ok)
            return ENOMEM;
        for (int descriptor : { STDOUT_FILENO, STDERR_FILENO }) {
            if (int error = posix_spawn_file_actions_addopen(&m_actions, descriptor, "/dev/null", O_WRONLY, 0))
                return error;
        }
        return 0;
    }

    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
    bool m_ok { false };
};

}

Result<void> start_detached_program(Runtime& runtime, std::vector<std::string> const& argv)
{
    if (argv.empty())
        return fail("No program to start");
    std::vector<char*> arguments;
    for (auto const& argument : argv)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    // The array borrows its text from argv and must end with a null pointer, as exec requires.
    arguments.push_back(nullptr);

    SpawnActions actions;
    if (int error = actions.silence_output())
        return fail(os_error_text(error));
    pid_t child = 0;
    if (int error = posix_spawnp(&child, argv.front().c_str(), actions.get(), nullptr, arguments.data(), environ))
        return fail(os_error_text(error));
    give_started_program_the_usual_file_limit(child);

    // Most openers hand the folder to the desktop and exit at once, but some stay until the file manager
    // closes; polling with the stop token keeps a shutdown from waiting for them.
    runtime.spawn_blocking([child](std::stop_token stop) {
        while (true) {
            int status = 0;
            pid_t done = waitpid(child, &status, WNOHANG);
            // With WNOHANG, 0 means the child is still running. An interrupted call is tried again
            // after the pause, while any other error ends the task.
            if (done == child || (done < 0 && errno != EINTR))
                return;
            if (!sleep_for(REAP_INTERVAL, stop))
                return;
        }
    });
    return {};
}

}
