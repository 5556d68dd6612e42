#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "net/reader_backlog.h"
#include "rest_api/flow_run_support.h"
#include "rest_api/route_table.h"
#include "rest_server_fixture.h"
#include "support/folder_files.h"
#include "support/raw_connection.h"
#include "support/timing_slack.h"

// A run's large output waits for its reader in a file, and that file comes under the process's one bound over what
// waits for readers and its free-space floor, as the answers' spool does: it takes the disk share while it is kept,
// and where the share or the floor has no room the output waits in memory instead, and is answered whole all the
// same.

using namespace zolta;
using Json = nlohmann::json;

namespace {

// Puts the process's bound back as the application has it, whatever a test made of it.
class ReaderBacklogLimitsGuard {
public:
    explicit ReaderBacklogLimitsGuard(net::ReaderBacklogLimits limits) { net::process_reader_backlog()->set_limits(limits); }
    ~ReaderBacklogLimitsGuard() { net::process_reader_backlog()->set_limits(net::READER_BACKLOG_LIMITS); }
    ReaderBacklogLimitsGuard(ReaderBacklogLimitsGuard const&) = delete;
    ReaderBacklogLimitsGuard& operator=(ReaderBacklogLimitsGuard const&) = delete;
};

using RunOutputDiskTest = ServingRestServerFixture;

}

TEST_F(RunOutputDiskTest, ALargeOutputWaitsOnDiskOnlyWithinTheBoundAndItsFloor)
{
    SKIP_SIZE_TEST_UNDER_THREAD_SANITIZER();
    constexpr std::uint64_t OUTPUT_BYTES = rest_api::OUTPUT_SPOOL_PAST_BYTES + 1024 * 1024;
    constexpr std::uint64_t LARGE = std::uint64_t { 1 } << 40;
    struct Case {
        std::string_view name;
        net::ReaderBacklogLimits limits;
        std::size_t files;
    } const cases[] = {
        { "room on disk", { .memory_bytes = LARGE, .disk_bytes = LARGE, .keep_free_bytes = 0 }, 1 },
        { "the disk share taken", { .memory_bytes = LARGE, .disk_bytes = OUTPUT_BYTES / 2, .keep_free_bytes = 0 }, 0 },
        { "the floor", { .memory_bytes = LARGE, .disk_bytes = LARGE, .keep_free_bytes = std::numeric_limits<std::uint64_t>::max() / 2 }, 0 },
    };
    write_user_flow("large",
        { { "id", "large" }, { "nodes", Json::array({ { { "id", "scrape" }, { "type", "standin_large_output" }, { "params", { { "bytes", OUTPUT_BYTES } } } } }) } });
    auto const incoming = rest_api::incoming_bodies_dir(*state);
    auto const port = api->listening_port().value_or(0);
    for (auto const& tried : cases) {
        SCOPED_TRACE(tried.name);
        ReaderBacklogLimitsGuard limits(tried.limits);
        auto connection = RawConnection::open(port, 4096);
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->send(fmt::format("POST /api/v1/flows/large/run HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                                 "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{{}}",
            port)));
        auto const head = connection->read_until("\r\n\r\n", EVENT_PATIENCE);
        ASSERT_TRUE(head) << connection->last_failure();
        ASSERT_TRUE(head->starts_with("HTTP/1.1 200")) << *head;
        auto const length = std::stoull(head->substr(head->find("Content-Length: ") + 16));
        auto const first = connection->read_exactly(64 * 1024, EVENT_PATIENCE);
        ASSERT_TRUE(first);
        // The client has read a little: the output waits in a file only where the bound and the floor have room, and
        // its file counts on the disk share.
        EXPECT_EQ(files_in(incoming), tried.files);
        if (tried.files > 0) {
            EXPECT_GE(net::process_reader_backlog()->figures().on_disk, OUTPUT_BYTES);
        }
        auto const rest = connection->read_exactly(length - first->size(), EVENT_PATIENCE);
        ASSERT_TRUE(rest) << connection->last_failure();
        auto const answer = Json::parse(*first + *rest);
        EXPECT_EQ(answer["success"], true);
        EXPECT_EQ(answer["output"]["response"].get_ref<std::string const&>().size(), OUTPUT_BYTES);
        auto const gone = std::chrono::steady_clock::now() + EVENT_PATIENCE;
        while (files_in(incoming) > 0 && std::chrono::steady_clock::now() < gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(net::process_reader_backlog()->figures().on_disk, 0u) << "the file's room was not given back";
    }
}
