#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shell/single_instance.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

using namespace zolta::shell;

namespace {

// Collects the requests a running instance receives.
class Received {
public:
    void add(LaunchRequest request)
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(std::move(request));
        m_changed.notify_all();
    }

    std::vector<LaunchRequest> wait_for(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_requests.size() >= count; });
        return m_requests;
    }

    std::size_t count()
    {
        std::lock_guard lock(m_mutex);
        return m_requests.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<LaunchRequest> m_requests;
};

TEST(LaunchRequest, RoundTripsAndRefusesOtherShapes)
{
    LaunchRequest request { { "zolta://store/abc", "zolta://login" } };
    auto decoded = decode_launch_request(encode_launch_request(request));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->links, request.links);
    EXPECT_TRUE(decode_launch_request(R"({"links":[]})"));
    for (char const* line : { "", "[]", R"({"links":"zolta://x"})", R"({"links":[1]})", R"({"urls":[]})" })
        EXPECT_FALSE(decode_launch_request(line)) << line;
}

TEST(InstanceChannel, ALaterLaunchHandsItsRequestToTheRunningInstance)
{
    TempDir temp;
    auto folder = temp / "run";
    auto first = InstanceChannel::claim_or_hand_over(folder, {});
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(*first);
    struct stat status { };
    ASSERT_EQ(stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    Received received;
    (*first)->start([&](LaunchRequest request) { received.add(std::move(request)); });

    auto second = InstanceChannel::claim_or_hand_over(folder, LaunchRequest { { "zolta://store/abc" } });
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(*second);
    auto third = InstanceChannel::claim_or_hand_over(folder, LaunchRequest {});
    ASSERT_TRUE(third) << third.error();
    EXPECT_FALSE(*third);

    auto requests = received.wait_for(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].links, std::vector<std::string> { "zolta://store/abc" });
    EXPECT_TRUE(requests[1].links.empty());
}

TEST(InstanceChannel, AfterTheInstanceClosesTheNextLaunchRuns)
{
    TempDir temp;
    auto folder = temp / "run";
    auto first = InstanceChannel::claim_or_hand_over(folder, {});
    ASSERT_TRUE(first && *first);
    auto socket_path = (*first)->socket_path();
    (*first)->close();
    EXPECT_FALSE(std::filesystem::exists(socket_path));

    auto next = InstanceChannel::claim_or_hand_over(folder, {});
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(*next);
}

TEST(InstanceChannel, ASocketLeftByACrashedInstanceIsReplaced)
{
    TempDir temp;
    auto folder = temp / "run";
    std::filesystem::create_directories(folder);
    // A bound socket that nobody listens on any more, as a crash leaves it.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string path = (folder / "instance.sock").string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    close(stale);

    auto claimed = InstanceChannel::claim_or_hand_over(folder, {});
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_TRUE(*claimed);
}

TEST(InstanceChannel, AnotherUserIsNeitherListenedToNorAnswered)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    TempDir temp;
    auto folder = temp / "run";
    auto first = InstanceChannel::claim_or_hand_over(folder, {});
    ASSERT_TRUE(first && *first);
    Received received;
    (*first)->start([&](LaunchRequest request) { received.add(std::move(request)); });
    // Open the folder and the socket to everyone, so only the credential check stands in the way.
    std::filesystem::permissions(temp.path(), std::filesystem::perms::all);
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    std::filesystem::permissions((*first)->socket_path(), std::filesystem::perms::all);

    std::string path = (*first)->socket_path().string();
    std::string request = encode_launch_request(LaunchRequest { { "zolta://store/intruder" } }) + "\n";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            _exit(3);
        // The instance may already have closed the connection: no SIGPIPE for a refused write.
        (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char answer[8];
        // The instance closes the connection without answering (with a reset, as the request lies unread).
        _exit(read(fd, answer, sizeof(answer)) <= 0 ? 0 : 4);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The channel goes on serving its own user, and the intruder's request never arrived before this one.
    auto own = InstanceChannel::claim_or_hand_over(folder, LaunchRequest { { "zolta://store/own" } });
    ASSERT_TRUE(own) << own.error();
    auto requests = received.wait_for(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].links, std::vector<std::string> { "zolta://store/own" });
}

TEST(InstanceChannel, RefusesAFolderOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a folder of another user";
    TempDir temp;
    auto folder = temp / "run";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    auto claimed = InstanceChannel::claim_or_hand_over(folder, {});
    ASSERT_FALSE(claimed);
    EXPECT_NE(claimed.error().find("not a folder of this user"), std::string::npos) << claimed.error();
}

TEST(SingleInstanceFolder, PrefersTheRuntimeFolder)
{
    ScopedEnvironment environment;
    environment.set("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(single_instance_folder().value(), "/run/user/1000/com.quorvex.app");
    environment.set("XDG_RUNTIME_DIR", "relative");
    environment.set("XDG_DATA_HOME", "/data");
    EXPECT_EQ(single_instance_folder().value(), "/data/com.quorvex.app");
}

}
