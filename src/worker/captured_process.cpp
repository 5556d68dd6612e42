#include "worker/captured_process.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/files.h"
#include "core/open_file_limit.h"
#include "core/unique_fd.h"
#include "worker/spawn_setup.h"

extern char** environ;

namespace zolta {

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

std::optional<Pipe> make_pipe()
{
    int ends[2];
    // Close-on-exec, so that programs started by other threads at the same moment never inherit these ends
    // (an inherited write end would keep this reader waiting for an end of file).
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return std::nullopt;
    return Pipe { UniqueFd(ends[0]), UniqueFd(ends[1]) };
}

std::vector<std::string> environment_with(std::vector<std::pair<std::string, std::string>> const& extra)
{
    std::set<std::string_view> replaced;
    for (auto const& [name, value] : extra)
        replaced.insert(name);
    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto const equals = text.find('=');
        if (equals != std::string_view::npos && replaced.contains(text.substr(0, equals)))
            continue;
        environment.emplace_back(text);
    }
    for (auto const& [name, value] : extra)
        environment.push_back(name + "=" + value);
    return environment;
}

// posix_spawn would look a bare name up in nothing at all, but to keep the meaning obvious a name without a
// slash is made explicitly relative to the working folder.
std::string program_path_of(std::string const& program)
{
    if (program.find('/') == std::string::npos)
        return "./" + program;
    return program;
}

enum class Watched {
    Output,
    Error,
    Process,
};

// Reads one chunk of what is available; false once the pipe has reached its end or failed.
bool drain_into(int fd, std::string& sink)
{
    std::array<char, 65536> buffer;
    while (true) {
        ssize_t const count = ::read(fd, buffer.data(), buffer.size());
        if (count > 0) {
            sink.append(buffer.data(), static_cast<std::size_t>(count));
            return true;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        return false;
    }
}

bool has_exited_without_reaping(pid_t pid)
{
    siginfo_t info;
    std::memset(&info, 0, sizeof(info));
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR)
            return true; // nothing to wait for: the process is gone
    }
    return info.si_pid == pid;
}

int reap(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

}

std::expected<CapturedOutput, CapturedProcessError> run_captured_process(CapturedProcessRequest const& request)
{
    auto not_started = [](std::string detail) {
        return std::unexpected(CapturedProcessError { CapturedProcessFailure::NotStarted, std::move(detail) });
    };
    if (request.argv.empty())
        return not_started("no program given");

    auto output_pipe = make_pipe();
    auto error_pipe = make_pipe();
    if (!output_pipe || !error_pipe)
        return not_started(os_error_text(errno));

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(setup.actions(), output_pipe->write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(setup.actions(), error_pipe->write_end.get(), STDERR_FILENO);

    // A group of its own lets the time limit end whatever the program started as well. The program starts
    // with no signal blocked and SIGPIPE at its default, whatever this thread has set.
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setflags(setup.attributes(),
        static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    posix_spawnattr_setpgroup(setup.attributes(), 0);
    posix_spawnattr_setsigmask(setup.attributes(), &no_signals);
    posix_spawnattr_setsigdefault(setup.attributes(), &default_signals);

    std::string const program = program_path_of(request.argv.front());
    std::vector<char*> arguments;
    for (auto const& argument : request.argv)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.front() = const_cast<char*>(program.c_str());
    arguments.push_back(nullptr);
    std::vector<std::string> environment = environment_with(request.extra_environment);
    std::vector<char*> environment_pointers;
    for (auto& entry : environment)
        environment_pointers.push_back(entry.data());
    environment_pointers.push_back(nullptr);

    auto const deadline = Clock::now() + request.time_limit;
    pid_t pid = -1;
    int const spawned = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(),
        arguments.data(), environment_pointers.data());
    output_pipe->write_end.reset();
    error_pipe->write_end.reset();
    if (spawned != 0)
        return not_started(os_error_text(spawned));
    give_started_program_the_usual_file_limit(pid);

    // A process file descriptor tells when the program ends without reaping it: the unreaped process keeps
    // its id and its group id reserved, so the group kill below can never reach an unrelated process.
    UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    CapturedOutput output;
    bool exited = false;
    bool timed_out = false;
    while (output_pipe->read_end.is_open() || error_pipe->read_end.is_open() || !exited) {
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        std::array<pollfd, 3> watched {};
        std::array<Watched, 3> roles {};
        std::size_t count = 0;
        auto watch = [&](int fd, Watched role) {
            watched[count] = pollfd { .fd = fd, .events = POLLIN, .revents = 0 };
            roles[count] = role;
            ++count;
        };
        if (output_pipe->read_end.is_open())
            watch(output_pipe->read_end.get(), Watched::Output);
        if (error_pipe->read_end.is_open())
            watch(error_pipe->read_end.get(), Watched::Error);
        // Without a process descriptor (an old kernel) the end is checked at short intervals instead.
        int wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000 * 60));
        if (!exited && process.is_open())
            watch(process.get(), Watched::Process);
        else if (!exited)
            wait_ms = std::min(wait_ms, 20);

        int const ready = ::poll(watched.data(), count, wait_ms);
        if (ready < 0 && errno != EINTR)
            break; // only for descriptors this loop never passes; a program still running is killed below
        for (std::size_t index = 0; ready > 0 && index < count; ++index) {
            if (watched[index].revents == 0)
                continue;
            if (roles[index] == Watched::Output && !drain_into(watched[index].fd, output.standard_output))
                output_pipe->read_end.reset();
            else if (roles[index] == Watched::Error && !drain_into(watched[index].fd, output.standard_error))
                error_pipe->read_end.reset();
        }
        if (!exited) {
            bool check = !process.is_open();
            for (std::size_t index = 0; index < count; ++index)
                check = check || (roles[index] == Watched::Process && watched[index].revents != 0);
            if (check)
                exited = has_exited_without_reaping(pid);
        }
    }

    if (timed_out || !exited) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        reap(pid);
        return std::unexpected(CapturedProcessError { CapturedProcessFailure::TimedOut, {} });
    }
    output.exit_status = reap(pid);
    return output;
}

}
