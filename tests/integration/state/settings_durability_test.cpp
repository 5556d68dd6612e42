#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "state/settings_file.h"
#include "support/state_fixture.h"

using namespace zolta;

namespace {

class SettingsDurabilityTest : public StateFixture {
protected:
    // Enough queue tasks that one save writes a file of some size, so that kills land inside writes too.
    static std::vector<QueueTaskRecord> many_tasks(std::string const& marker)
    {
        std::vector<QueueTaskRecord> tasks;
        for (int index = 0; index < 20; ++index) {
            QueueTaskRecord task;
            task.id = fmt::format("qt-1700000000000-{}", index);
            task.workflow_id = "browser_automation";
            task.workflow_name = "Workflow";
            task.input_text = marker + std::string(1000, 'x');
            task.status = "queued";
            tasks.push_back(std::move(task));
        }
        return tasks;
    }

    // One writer thread of the child: changes several members and saves, forever, reporting each save.
    static void keep_saving(WorkerState& state, int writer, int report)
    {
        for (std::uint64_t round = 0;; ++round) {
            std::string marker = fmt::format("w{}-r{}", writer, round);
            if (!state.public_url().set(marker) || !state.queue_tasks().set(many_tasks(marker))
                || !state.headless_mode().set(round % 2 == 0) || !state.persist_all())
                ::_exit(3);
            // The report end does not block: once the parent stops reading, reports are dropped.
            char saved = 1;
            [[maybe_unused]] auto ignored = ::write(report, &saved, 1);
        }
    }
};

TEST_F(SettingsDurabilityTest, KilledWhileSavingLeavesAFileThatParses)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->public_url().set("initial"));
    ASSERT_TRUE(state->queue_tasks().set(many_tasks("initial")));
    ASSERT_TRUE(state->persist_all());

    std::mt19937 random(12345);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        int reports[2];
        ASSERT_EQ(::pipe2(reports, O_CLOEXEC), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(reports[0]);
            ::fcntl(reports[1], F_SETFL, O_NONBLOCK);
            std::vector<std::thread> writers;
            for (int writer = 0; writer < 4; ++writer)
                writers.emplace_back([&state, writer, &reports] { keep_saving(*state, writer, reports[1]); });
            for (auto& thread : writers)
                thread.join();
            ::_exit(0);
        }
        ::close(reports[1]);
        // Two reported saves give the length of one save here and now; the kill then falls at a random point
        // of the saves that follow, whatever the machine's speed.
        char saved = 0;
        ASSERT_EQ(::read(reports[0], &saved, 1), 1);
        auto first = std::chrono::steady_clock::now();
        ASSERT_EQ(::read(reports[0], &saved, 1), 1);
        auto period = std::chrono::steady_clock::now() - first;
        auto period_us = std::chrono::duration_cast<std::chrono::microseconds>(period).count();
        std::uniform_int_distribution<long> delay_us(0, std::max<long>(period_us, 1));
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(reports[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself with status " << status;

        auto config = helpers::read_config(settings_path());
        ASSERT_TRUE(config) << config.error();
        ASSERT_EQ(config->queue_tasks.size(), 20u);
        // One complete save: the queue, copied in one piece, carries one writer's round throughout.
        std::string const& first_text = config->queue_tasks.front().input_text;
        for (auto const& task : config->queue_tasks)
            ASSERT_EQ(task.input_text, first_text);
        ASSERT_TRUE(config->public_url);
        EXPECT_EQ(mode_of(settings_path()), 0600u);
    }
}

TEST_F(SettingsDurabilityTest, ConcurrentSavesEndWithTheLatestValues)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    std::atomic<bool> failed { false };
    std::vector<std::thread> writers;
    for (int writer = 0; writer < 4; ++writer) {
        writers.emplace_back([&, writer] {
            for (int round = 0; round < 8; ++round) {
                std::string value = fmt::format("w{}-r{}", writer, round);
                if (!state->public_url().set(value) || !state->allowed_folders().set({ value })
                    || !state->persist_all())
                    failed = true;
            }
        });
    }
    for (auto& thread : writers)
        thread.join();
    ASSERT_FALSE(failed);

    // Each change comes before its own save, and saves run one after another from the first copy to the
    // rename, so the save that ran last saw every change: the file holds exactly what memory holds.
    auto config = helpers::read_config(settings_path());
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->public_url, state->public_url().snapshot().value());
    EXPECT_EQ(config->allowed_folders, state->allowed_folders().snapshot().value());
    int entries = 0;
    for (auto const& entry : std::filesystem::directory_iterator(app_data_dir()))
        entries += entry.path().filename().string().find(".tmp") != std::string::npos;
    EXPECT_EQ(entries, 0);
}

}
