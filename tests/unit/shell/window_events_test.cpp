#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/window_events.h"

using namespace zolta::shell;

namespace {

class RecordingWindow final : public MainWindow {
public:
    void show() override { calls.push_back("show"); }
    void unminimize() override { calls.push_back("unminimize"); }
    void focus() override { calls.push_back("focus"); }
    void hide() override { calls.push_back("hide"); }

    std::vector<std::string> calls;
};

TEST(ShowMainWindow, ShowsRestoresAndFocusesInThatOrder)
{
    RecordingWindow window;
    show_main_window(&window);
    EXPECT_EQ(window.calls, (std::vector<std::string> { "show", "unminimize", "focus" }));
    show_main_window(nullptr);
}

TEST(CloseRequest, HidesTheWindowInsteadOfClosingIt)
{
    RecordingWindow window;
    EXPECT_EQ(handle_close_request(window), CloseResponse::HideInstead);
    EXPECT_EQ(window.calls, std::vector<std::string> { "hide" });
}

class ExitSequenceTest : public ::testing::Test {
protected:
    ExitHooks hooks(bool registered)
    {
        return ExitHooks {
            .stop_work = [this] { steps.push_back("stop work"); },
            .clear_runtime_handoff = [this] { steps.push_back("clear handoff"); },
            .worker_state_registered = [registered] { return registered; },
            .log_worker_event = [this](std::string_view message) { steps.push_back("log " + std::string(message)); },
            .reap_worker = [this] { steps.push_back("reap"); },
        };
    }

    std::vector<std::string> steps;
};

TEST_F(ExitSequenceTest, ClearsTheHandoffThenLogsAndStopsTheWorkerOnce)
{
    ExitSequence sequence(hooks(true));
    EXPECT_TRUE(sequence.run());
    EXPECT_FALSE(sequence.run());
    EXPECT_EQ(steps,
        (std::vector<std::string> { "stop work", "clear handoff", "log app exiting: terminating worker", "reap" }));
}

TEST_F(ExitSequenceTest, WithoutTheCentralStateOnlyTheWorkIsStoppedAndTheHandoffCleared)
{
    EXPECT_TRUE(ExitSequence(hooks(false)).run());
    EXPECT_EQ(steps, (std::vector<std::string> { "stop work", "clear handoff" }));
}

TEST_F(ExitSequenceTest, MissingHooksAreSkipped)
{
    auto partial = hooks(true);
    partial.stop_work = {};
    partial.clear_runtime_handoff = {};
    partial.log_worker_event = {};
    EXPECT_TRUE(ExitSequence(std::move(partial)).run());
    EXPECT_EQ(steps, std::vector<std::string> { "reap" });
    EXPECT_TRUE(ExitSequence(ExitHooks {}).run());
}

}
