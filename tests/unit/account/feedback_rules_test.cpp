/*
 * Checks how a feedback report is put together: trimming the worker log, adding version and
 * system, encoding a screenshot, and the JSON and error texts that come out. worker_log_tail is
 * tried on plain strings first, then through collect_context on a log in a temporary folder.
 * Expected texts are written out in full, so a changed limit, key order or message fails a
 * comparison.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "account/feedback.h"
#include "core/crypto.h"
#include "support/temp_dir.h"

using namespace zolta;
using namespace zolta::feedback;

namespace {

// The ending follows the last line too, so expected tails have to drop one break.
std::string numbered_lines(int count, std::string_view ending)
{
    std::string text;
    for (int line = 1; line <= count; ++line)
        text += fmt::format("line {}{}", line, ending);
    return text;
}

TEST(FeedbackLogTail, KeepsTheLastLinesAndBytes)
{
    struct Case {
        std::string name;
        std::string log;
        std::string expected;
    };
    // With the 3 bytes of "ab\n" in front the log has 8,001 bytes, one past the limit, so just the
    // "a" goes.
    std::string const long_line(8'001 - 3, 'x');
    std::vector<Case> const cases {
        { "149 lines", numbered_lines(149, "\n"), numbered_lines(149, "\n").substr(0, numbered_lines(149, "\n").size() - 1) },
        { "151 lines drop the first", numbered_lines(151, "\n"),
            numbered_lines(151, "\n").substr(7, numbered_lines(151, "\n").size() - 8) },
        { "CRLF lines", "a\r\nb\r\n", "a\nb" },
        { "last line without a break", "a\nb", "a\nb" },
        { "a lone CR inside a line stays", "a\rb\n", "a\rb" },
        { "blank lines count", "\n\n", "\n" },
        { "empty", "", "" },
        { "not UTF-8", "ok\n\xff\xfe\n", "" },
        { "8,001 bytes keep the last 8,000", "ab\n" + long_line, "b\n" + long_line },
    };
    for (auto const& test : cases)
        EXPECT_EQ(worker_log_tail(test.log), test.expected) << test.name;
}

TEST(FeedbackLogTail, CutsAtACharacterBoundary)
{
    // "é" is two bytes; the 8,000-byte cut falls between them, so the whole character goes.
    std::string const log = "é" + std::string(7'999, 'y');
    auto tail = worker_log_tail(log);
    EXPECT_EQ(tail, std::string(7'999, 'y'));
}

TEST(FeedbackContext, FillsVersionAndSystemWhateverTheLog)
{
    TempDir folder;
    // There is no logs folder yet: a missing log gives an empty tail, not an error.
    auto missing = collect_context(folder.path());
    EXPECT_EQ(missing.app_version, "0.3.15");
    EXPECT_EQ(missing.os, "linux");
    EXPECT_EQ(missing.worker_log_tail, "");

    std::filesystem::create_directories(folder / "logs");
    std::ofstream(folder / "logs" / "worker.log") << "[1] [zolta] started\r\nsecond\n";
    EXPECT_EQ(collect_context(folder.path()).worker_log_tail, "[1] [zolta] started\nsecond");
    EXPECT_EQ(json::to_json_text(collect_context(folder.path())),
        R"({"appVersion":"0.3.15","os":"linux","workerLogTail":"[1] [zolta] started\nsecond"})");
}

TEST(FeedbackScreenshot, TwoMebibytesAtMost)
{
    TempDir folder;
    auto write = [&](std::string const& name, std::size_t size) {
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // the path is used.
        std::ofstream(folder / name, std::ios::binary) << std::string(size, '\x89');
        return folder / name;
    };
    auto exact = read_image_as_base64(write("exact.png", MAX_SCREENSHOT_BYTES));
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(base64_decode(*exact).value().size(), MAX_SCREENSHOT_BYTES);
    EXPECT_EQ(read_image_as_base64(write("over.png", MAX_SCREENSHOT_BYTES + 1)).error(), "Ảnh vượt quá 2MB");
    // Three 0x89 bytes encode as "iYmJ"; the fourth becomes "iQ" with two padding signs.
    EXPECT_EQ(read_image_as_base64(write("small.png", 4)).value(), "iYmJiQ==");
    EXPECT_FALSE(read_image_as_base64(folder / "missing.png"));
}

TEST(FeedbackReport, BodyAndErrorTexts)
{
    // An absent screenshot is sent as null; its key is not left out.
    FeedbackRequest report { .app_version = "0.3.15", .description = "Lỗi", .os = "linux", .screenshot_base64 = std::nullopt,
        .worker_log_tail = "" };
    EXPECT_EQ(json::to_json_text(report),
        R"({"app_version":"0.3.15","description":"Lỗi","os":"linux","screenshot_base64":null,"worker_log_tail":""})");

    EXPECT_EQ(FeedbackError(FeedbackError::RateLimited { 30 }).text(), "Gửi quá nhanh, thử lại sau 30s");
    EXPECT_EQ(FeedbackError(FeedbackError::Network { "refused" }).text(), "Lỗi mạng: refused");
    EXPECT_EQ(FeedbackError(FeedbackError::Other { "as is" }).text(), "as is");
}

}
