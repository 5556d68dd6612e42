#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/unique_fd.h"
#include "shell/single_instance.h"
#include "support/temp_dir.h"
#include "support/timing_slack.h"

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
        m_changed.wait_for(lock, EVENT_PATIENCE, [&] { return m_requests.size() >= count; });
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

TEST(LaunchReply, RoundTripsAndRefusesOtherShapes)
{
    for (auto const& reply : { LaunchReply {}, LaunchReply { "http://127.0.0.1:5/#token=abc" } }) {
        auto decoded = decode_launch_reply(encode_launch_reply(reply));
        ASSERT_TRUE(decoded) << encode_launch_reply(reply);
        EXPECT_EQ(decoded->interface_url, reply.interface_url);
    }
    for (char const* line : { "", "ok", "{}", R"({"interfaceUrl":5})", R"(["http://x"])" })
        EXPECT_FALSE(decode_launch_reply(line)) << line;
}

// Claims the folder for a running instance in a test, failing the test when that does not happen.
std::unique_ptr<InstanceChannel> claim_as_first(std::filesystem::path const& folder)
{
    auto claimed = InstanceChannel::claim_or_hand_over(folder, {});
    EXPECT_TRUE(claimed) << claimed.error();
    if (!claimed)
        return nullptr;
    EXPECT_TRUE(claimed->channel);
    return std::move(claimed->channel);
}

TEST(InstanceChannel, ALaterLaunchHandsItsRequestToTheRunningInstanceAndGetsItsReply)
{
    TempDir temp;
    auto folder = temp / "data" / "com.quorvex.app";
    auto first = claim_as_first(folder);
    ASSERT_TRUE(first);
    struct stat status { };
    ASSERT_EQ(stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    Received received;
    first->start([&](LaunchRequest request) { received.add(std::move(request)); },
        LaunchReply { "http://127.0.0.1:5/#token=abc" });

    auto second = InstanceChannel::claim_or_hand_over(folder, LaunchRequest { { "zolta://store/abc" } });
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->channel);
    EXPECT_EQ(second->reply.interface_url, "http://127.0.0.1:5/#token=abc");
    auto third = InstanceChannel::claim_or_hand_over(folder, LaunchRequest {});
    ASSERT_TRUE(third) << third.error();
    EXPECT_FALSE(third->channel);

    auto requests = received.wait_for(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].links, std::vector<std::string> { "zolta://store/abc" });
    EXPECT_TRUE(requests[1].links.empty());
}

// Each data folder has its own instance.
TEST(InstanceChannel, AnotherDataFolderHasAnInstanceOfItsOwn)
{
    TempDir temp;
    auto first = claim_as_first(temp / "one");
    auto other = claim_as_first(temp / "two");
    EXPECT_TRUE(first);
    EXPECT_TRUE(other);
}

// A launch that comes while the instance is still starting waits in the socket's queue and is answered once the
// instance answers.
TEST(InstanceChannel, ALaunchDuringTheStartIsAnsweredOnceTheInstanceAnswers)
{
    TempDir temp;
    auto folder = temp / "data";
    auto first = claim_as_first(folder);
    ASSERT_TRUE(first);
    auto later = std::async(std::launch::async,
        [&] { return InstanceChannel::claim_or_hand_over(folder, LaunchRequest { { "zolta://login" } }); });
    EXPECT_EQ(later.wait_for(scaled(std::chrono::milliseconds(200))), std::future_status::timeout);
    Received received;
    first->start([&](LaunchRequest request) { received.add(std::move(request)); });
    auto handed_over = later.get();
    ASSERT_TRUE(handed_over) << handed_over.error();
    EXPECT_FALSE(handed_over->channel);
    EXPECT_FALSE(handed_over->reply.interface_url);
    EXPECT_EQ(received.wait_for(1).size(), 1u);
}

TEST(InstanceChannel, AfterTheInstanceClosesTheNextLaunchRuns)
{
    TempDir temp;
    auto folder = temp / "run";
    auto first = claim_as_first(folder);
    ASSERT_TRUE(first);
    auto socket_path = first->socket_path();
    first->close();
    EXPECT_FALSE(std::filesystem::exists(socket_path));
    EXPECT_TRUE(claim_as_first(folder));
}

// An instance that is exiting keeps the folder until it has ended: a later launch waits meanwhile, and then
// becomes the running instance itself.
TEST(InstanceChannel, AnExitingInstanceKeepsTheFolderUntilItHasEnded)
{
    TempDir temp;
    auto folder = temp / "data";
    auto first = claim_as_first(folder);
    ASSERT_TRUE(first);
    first->start([](LaunchRequest) { });
    first->stop_answering();
    EXPECT_FALSE(std::filesystem::exists(first->socket_path()));
    auto later = std::async(std::launch::async, [&] { return InstanceChannel::claim_or_hand_over(folder, {}); });
    EXPECT_EQ(later.wait_for(scaled(std::chrono::milliseconds(300))), std::future_status::timeout);
    first->close();
    auto claimed = later.get();
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_TRUE(claimed->channel);
}

// What a crash leaves: the lock file and a bound socket that nobody listens on any more. The lock, not the
// socket's existence, says whether an instance runs.
TEST(InstanceChannel, WhatACrashedInstanceLeftIsReplaced)
{
    TempDir temp;
    auto folder = temp / "run";
    std::filesystem::create_directories(folder);
    { std::ofstream(folder / "instance.lock") << ""; }
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string path = (folder / "instance.sock").string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    close(stale);

    auto claimed = claim_as_first(folder);
    ASSERT_TRUE(claimed);
    claimed->start([](LaunchRequest) { });
    auto handed_over = InstanceChannel::claim_or_hand_over(folder, {});
    ASSERT_TRUE(handed_over) << handed_over.error();
    EXPECT_FALSE(handed_over->channel);
}

// A lock held by a process that does not answer on the socket: the later launch does not start beside it, and
// says why.
TEST(InstanceChannel, ALockedFolderWhoseInstanceDoesNotAnswerIsAnError)
{
    TempDir temp;
    auto folder = temp / "run";
    std::filesystem::create_directories(folder);
    int held = open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    auto claimed = InstanceChannel::claim_or_hand_over(folder, LaunchRequest { { "zolta://store/abc" } },
        std::chrono::milliseconds(300));
    close(held);
    ASSERT_FALSE(claimed);
    EXPECT_NE(claimed.error().find("already runs on the data folder"), std::string::npos) << claimed.error();
}

// A data folder whose path is longer than a socket address holds still gets its channel.
TEST(InstanceChannel, ALongFolderPathStillHasItsChannel)
{
    TempDir temp;
    auto folder = temp / std::string(60, 'a') / std::string(60, 'b') / "com.quorvex.app";
    ASSERT_GT((folder / "instance.sock").native().size(), sizeof(sockaddr_un::sun_path));
    auto first = claim_as_first(folder);
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::filesystem::is_socket(first->socket_path()));
    Received received;
    first->start([&](LaunchRequest request) { received.add(std::move(request)); });
    auto handed_over = InstanceChannel::claim_or_hand_over(folder, LaunchRequest { { "zolta://store/abc" } });
    ASSERT_TRUE(handed_over) << handed_over.error();
    EXPECT_FALSE(handed_over->channel);
    EXPECT_EQ(received.wait_for(1).size(), 1u);
}

TEST(InstanceChannel, AnotherUserIsNeitherListenedToNorAnswered)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    TempDir temp;
    auto folder = temp / "run";
    auto first = claim_as_first(folder);
    ASSERT_TRUE(first);
    Received received;
    first->start([&](LaunchRequest request) { received.add(std::move(request)); },
        LaunchReply { "http://127.0.0.1:5/#token=secret" });
    // Open the folder and the socket to everyone, so only the credential check stands in the way.
    std::filesystem::permissions(temp.path(), std::filesystem::perms::all);
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    std::filesystem::permissions(first->socket_path(), std::filesystem::perms::all);

    std::string path = first->socket_path().string();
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
        char answer[256];
        // The instance closes the connection without answering (with a reset, as the request lies unread): the
        // interface's address never reaches another user.
        _exit(read(fd, answer, sizeof(answer)) <= 0 ? 0 : 4);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The channel goes on serving its own user, and the intruder's request never arrived before this one.
    auto own = InstanceChannel::claim_or_hand_over(folder, LaunchRequest { { "zolta://store/own" } });
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(own->reply.interface_url, "http://127.0.0.1:5/#token=secret");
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

}

namespace {

// A connection to the instance's socket made as any local program of the user could make it.
zolta::UniqueFd connect_to(std::filesystem::path const& socket_path)
{
    zolta::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    auto const path = socket_path.string();
    EXPECT_LT(path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << strerror(errno);
    return fd;
}

// What the instance sent on a connection until it closed it, or nothing when it kept it open past the limit.
std::optional<std::string> received_until_closed(int fd, std::chrono::milliseconds limit = EVENT_PATIENCE)
{
    std::string received;
    auto const give_up_at = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up_at - std::chrono::steady_clock::now());
        pollfd entry { fd, POLLIN, 0 };
        if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        char buffer[256];
        ssize_t count = recv(fd, buffer, sizeof(buffer), 0);
        if (count <= 0)
            return received;
        received.append(buffer, static_cast<std::size_t>(count));
    }
}

}

// Connections that hold on without sending a line, more of them than the instance serves at once, hold up no
// launch: the oldest of them make room for the launch, which is answered at once.
TEST(InstanceChannel, SilentConnectionsBeyondTheBoundHoldUpNoLaunch)
{
    TempDir temp;
    auto folder = temp / "run";
    auto first = claim_as_first(folder);
    ASSERT_TRUE(first);
    Received received;
    first->start([&](LaunchRequest request) { received.add(std::move(request)); },
        LaunchReply { "http://127.0.0.1:5/#token=abc" });

    std::vector<zolta::UniqueFd> silent;
    for (std::size_t index = 0; index < 2 * InstanceChannel::MAX_CONNECTIONS; ++index)
        silent.push_back(connect_to(first->socket_path()));
    for (auto const& link : { "zolta://store/one", "zolta://store/two" }) {
        auto handed_over = InstanceChannel::claim_or_hand_over(folder, LaunchRequest { { link } });
        ASSERT_TRUE(handed_over) << handed_over.error();
        EXPECT_EQ(handed_over->reply.interface_url, "http://127.0.0.1:5/#token=abc");
        silent.push_back(connect_to(first->socket_path()));
    }
    EXPECT_EQ(received.wait_for(2).size(), 2u);
    // The oldest silent connections were dropped, without a word, to make room.
    EXPECT_EQ(received_until_closed(silent.front().get()), "");
}

// A connection that sends no whole request in time, or one the instance does not take, is closed without the
// reply; launches are answered meanwhile.
TEST(InstanceChannel, ConnectionsWithoutAWholeRequestAreClosedWithoutTheReply)
{
    TempDir temp;
    auto folder = temp / "run";
    auto first = claim_as_first(folder);
    ASSERT_TRUE(first);
    Received received;
    first->start([&](LaunchRequest request) { received.add(std::move(request)); },
        LaunchReply { "http://127.0.0.1:5/#token=secret" });

    struct Case {
        char const* name;
        std::string sent;
    };
    Case const cases[] = {
        { "nothing", "" },
        { "part of a line", R"({"links":["zolta://login")" },
        { "a line longer than the instance takes", std::string(InstanceChannel::MAX_REQUEST_BYTES + 1, ' ') },
        { "a line that is no request", "{not json}\n" },
        // Deep, yet within the length the instance takes.
        { "a request nested past the JSON reader's limit",
            R"({"links":[],"extra":)" + std::string(30'000, '[') + std::string(30'000, ']') + "}\n" },
    };
    std::size_t launches = 0;
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto connection = connect_to(first->socket_path());
        ASSERT_EQ(send(connection.get(), entry.sent.data(), entry.sent.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(entry.sent.size()));
        auto handed_over = InstanceChannel::claim_or_hand_over(folder, LaunchRequest { { "zolta://login" } });
        ASSERT_TRUE(handed_over) << handed_over.error();
        ++launches;
        // Closed at the latest at its deadline; a reset (the instance left bytes unread) also gives nothing.
        EXPECT_EQ(received_until_closed(connection.get()), "");
    }
    EXPECT_EQ(received.wait_for(launches).size(), launches);
    EXPECT_EQ(received.count(), launches);
}

// The longest request the running instance takes arrives whole; a longer one is refused by the launch itself, at
// once and saying why, instead of waiting for an instance that would drop it.
TEST(InstanceChannel, ALaterLaunchWithLinksLongerThanTheInstanceTakesIsRefusedAtOnce)
{
    TempDir temp;
    auto folder = temp / "data" / "com.quorvex.app";
    auto first = claim_as_first(folder);
    ASSERT_TRUE(first);
    Received received;
    first->start([&](LaunchRequest request) { received.add(std::move(request)); });

    auto const framing = encode_launch_request(LaunchRequest { { "" } }).size();
    auto const longest = "zolta://store/" + std::string(InstanceChannel::MAX_REQUEST_BYTES - framing - 14, 'a');
    ASSERT_EQ(encode_launch_request(LaunchRequest { { longest } }).size(), InstanceChannel::MAX_REQUEST_BYTES);
    auto taken = InstanceChannel::claim_or_hand_over(folder, LaunchRequest { { longest } });
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_FALSE(taken->channel);
    auto requests = received.wait_for(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].links, std::vector<std::string> { longest });

    for (auto const& link : { longest + "a", longest + longest }) {
        auto refused = InstanceChannel::claim_or_hand_over(folder, LaunchRequest { { link } });
        ASSERT_FALSE(refused) << link.size();
        EXPECT_TRUE(refused.error().starts_with("The links given to this launch are too long to hand over to the "
                                                "Zolta that already runs on the data folder"))
            << refused.error();
    }
    // The instance goes on taking launches.
    auto after = InstanceChannel::claim_or_hand_over(folder, LaunchRequest { { "zolta://login" } });
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(received.wait_for(2).size(), 2u);
    EXPECT_EQ(received.count(), 2u);
}
