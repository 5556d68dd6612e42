#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/document_memory.h"
#include "net/ndjson_reader.h"
#include "support/document_budget_limit.h"

using namespace zolta;

namespace {

// Feeds the stream in the given pieces and collects the lines handed out.
std::vector<std::string> lines_of(std::vector<std::string_view> const& chunks, bool* partial_left = nullptr)
{
    NdjsonLineReader reader;
    std::vector<std::string> lines;
    for (auto chunk : chunks) {
        reader.feed(chunk, [&](std::string_view line) {
            lines.emplace_back(line);
            return ReadControl::Continue;
        });
    }
    if (partial_left)
        *partial_left = reader.has_partial_line();
    return lines;
}

// CRLF endings, blank lines, a line of spaces, padding around a line, Vietnamese text, and a last line
// without its line feed.
constexpr std::string_view MIXED_STREAM = "{\"type\":\"flow_start\"}\r\n"
                                          "\n"
                                          "   \t \r\n"
                                          "  {\"delta\":\"Xin chào thế giới — ổn định\"}  \n"
                                          "{\"type\":\"flow_done\"}\n"
                                          "{\"type\":\"never_finished\"}";

std::vector<std::string> const MIXED_STREAM_LINES = {
    "{\"type\":\"flow_start\"}",
    "{\"delta\":\"Xin chào thế giới — ổn định\"}",
    "{\"type\":\"flow_done\"}",
};

}

TEST(NdjsonLineReader, TrimsLinesSkipsBlanksAndDropsTheUnfinishedLastLine)
{
    bool partial_left = false;
    EXPECT_EQ(lines_of({ MIXED_STREAM }, &partial_left), MIXED_STREAM_LINES);
    EXPECT_TRUE(partial_left);
}

TEST(NdjsonLineReader, EverySplitIntoTwoChunksGivesTheSameLines)
{
    for (std::size_t split = 0; split <= MIXED_STREAM.size(); ++split) {
        EXPECT_EQ(lines_of({ MIXED_STREAM.substr(0, split), MIXED_STREAM.substr(split) }), MIXED_STREAM_LINES)
            << "split at byte " << split;
    }
}

TEST(NdjsonLineReader, OneByteChunksGiveTheSameLines)
{
    std::vector<std::string_view> bytes;
    for (std::size_t index = 0; index < MIXED_STREAM.size(); ++index)
        bytes.push_back(MIXED_STREAM.substr(index, 1));
    EXPECT_EQ(lines_of(bytes), MIXED_STREAM_LINES);
}

TEST(NdjsonLineReader, CharacterSplitBetweenChunksStaysWhole)
{
    // "ệ" is E1 BB 87: the chunks end after its first and after its second byte.
    std::string const line = "{\"t\":\"Việt\"}\n";
    auto const character = line.find("\xE1\xBB\x87");
    ASSERT_NE(character, std::string::npos);
    std::string_view const text(line);
    auto lines = lines_of({ text.substr(0, character + 1), text.substr(character + 1, 1), text.substr(character + 2) });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "{\"t\":\"Việt\"}");
    EXPECT_EQ(lines[0].find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(NdjsonLineReader, InvalidBytesInsideALineBecomeReplacementCharacters)
{
    auto lines = lines_of({ "{\"t\":\"a\xFF" "b\"}\n" });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "{\"t\":\"a\xEF\xBF\xBD" "b\"}");
}

TEST(NdjsonLineReader, UnicodeWhiteSpaceAroundALineIsTrimmed)
{
    // A no-break space (U+00A0) and an ideographic space (U+3000) pad the line.
    EXPECT_EQ(lines_of({ "\xC2\xA0{}\xE3\x80\x80\n" }), std::vector<std::string> { "{}" });
}

TEST(NdjsonLineReader, HandlerCanStopTheReading)
{
    NdjsonLineReader reader;
    std::vector<std::string> lines;
    auto control = reader.feed("1\n2\n3\n", [&](std::string_view line) {
        lines.emplace_back(line);
        return line == "2" ? ReadControl::Stop : ReadControl::Continue;
    });
    EXPECT_EQ(control, ReadControl::Stop);
    EXPECT_EQ(lines, (std::vector<std::string> { "1", "2" }));
}

TEST(NdjsonLineReader, NothingIsLeftAfterACompleteLastLine)
{
    bool partial_left = true;
    EXPECT_EQ(lines_of({ "{}\n", "{}\r\n" }, &partial_left), (std::vector<std::string> { "{}", "{}" }));
    EXPECT_FALSE(partial_left);
}

// A line longer than the reader takes is refused wherever its bytes fall, whether it ends in the chunk that
// passes the limit or is still unfinished there: the lines before it are handed out, it and the lines after
// it are not, and the reader answers Done.
TEST(NdjsonLineReader, ALineLongerThanTheLimitEndsTheReading)
{
    constexpr std::size_t LIMIT = 8;
    std::string const stream = "{\"a\":1}\n" + std::string(LIMIT, 'x') + "\n" + std::string(LIMIT + 1, 'y') + "\n{\"b\":2}\n";
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        NdjsonLineReader reader(LIMIT);
        std::vector<std::string> lines;
        ReadControl last = ReadControl::Continue;
        for (auto chunk : { std::string_view(stream).substr(0, split), std::string_view(stream).substr(split) }) {
            last = reader.feed(chunk, [&](std::string_view line) {
                lines.emplace_back(line);
                return ReadControl::Continue;
            });
            if (last != ReadControl::Continue)
                break;
        }
        EXPECT_EQ(last, ReadControl::Done) << "split at byte " << split;
        EXPECT_TRUE(reader.line_too_long()) << "split at byte " << split;
        EXPECT_FALSE(reader.has_partial_line()) << "split at byte " << split;
        EXPECT_EQ(lines, (std::vector<std::string> { "{\"a\":1}", std::string(LIMIT, 'x') })) << "split at byte " << split;
    }

    // An unfinished line past the limit is refused before its line feed arrives.
    NdjsonLineReader unfinished(LIMIT);
    auto const refused = unfinished.feed(std::string(LIMIT + 1, 'z'), [](std::string_view) { return ReadControl::Continue; });
    EXPECT_EQ(refused, ReadControl::Done);
    EXPECT_TRUE(unfinished.line_too_long());
}

TEST(NdjsonLineReader, ALineIsChargedOnceAsItIsKeptAndHandledOnTheReadersOneAccount)
{
    constexpr std::size_t MIB = 1024 * 1024;
    DocumentBudgetLimit const budget(16 * MIB);
    std::string const part = "\"" + std::string(3 * MIB, 'x');
    std::size_t held_while_handled = 0;
    std::size_t handled = 0;
    auto const take = [&](std::string_view line) {
        handled = line.size();
        held_while_handled = document_budget().held();
        return ReadControl::Continue;
    };
    {
        NdjsonLineReader reader(64 * MIB);
        EXPECT_EQ(reader.feed(part, take), ReadControl::Continue);
        auto const kept = document_budget().held();
        EXPECT_GE(kept, part.size());
        EXPECT_EQ(reader.feed("\"\n", take), ReadControl::Continue);
        EXPECT_EQ(handled, 3 * MIB + 2);
        // Its bytes once: the room they were kept in, which the handler reads them from.
        EXPECT_LT(held_while_handled, kept + MIB) << "a line is charged again as it is handed out";
        EXPECT_EQ(document_budget().held(), 0u) << "a handled line is let go";
    }
    EXPECT_EQ(document_budget().held(), 0u);
}

TEST(NdjsonLineReader, OnAnEventLoopALineThatNeedsRoomOrTimeIsReadWhereTheReaderMayWait)
{
    constexpr std::size_t MIB = 1024 * 1024;
    DocumentBudgetLimit const budget(4 * MIB);
    std::vector<std::size_t> handed;
    auto const take = [&](std::string_view line) {
        handed.push_back(line.size());
        return ReadControl::Continue;
    };

    // A long line that has room: never handled on the loop; handled once read where the reader may wait.
    NdjsonLineReader reader(64 * MIB, RoomWait::Never);
    std::string const long_line = "\"" + std::string(NdjsonLineReader::LOOP_LINE_BYTES, 'y') + "\"\n{\"b\":2}\n{\"c\"";
    EXPECT_EQ(reader.feed(long_line, take), ReadControl::Continue);
    EXPECT_TRUE(reader.suspended());
    EXPECT_TRUE(handed.empty());
    EXPECT_EQ(reader.read_suspended(take), ReadControl::Continue);
    EXPECT_FALSE(reader.suspended());
    EXPECT_EQ(handed, (std::vector<std::size_t> { NdjsonLineReader::LOOP_LINE_BYTES + 2, 7 }));
    EXPECT_EQ(reader.feed(":3}\n", take), ReadControl::Continue);
    EXPECT_EQ(handed.back(), 7u);

    // A line that needs room while another holds past the limit: the loop is never kept waiting; the reading
    // waits, elsewhere, until the room comes.
    handed.clear();
    auto other = std::make_unique<DocumentMemory>();
    ASSERT_TRUE(other->take(8 * MIB, false));
    NdjsonLineReader waiting(64 * MIB, RoomWait::Never);
    std::string const large = "\"" + std::string(3 * MIB, 'z');
    for (std::size_t at = 0; at < large.size(); at += 64 * 1024) {
        EXPECT_EQ(waiting.feed(std::string_view(large).substr(at, 64 * 1024), take), ReadControl::Continue);
        if (waiting.suspended()) {
            // What came after the point it stopped at is kept for later.
            EXPECT_EQ(waiting.feed(std::string_view(large).substr(at + 64 * 1024), take), ReadControl::Continue);
            break;
        }
    }
    ASSERT_TRUE(waiting.suspended());
    EXPECT_EQ(waiting.feed("\"\n", take), ReadControl::Continue);
    auto read = std::async(std::launch::async, [&] { return waiting.read_suspended(take); });
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    other.reset();
    EXPECT_EQ(read.get(), ReadControl::Continue);
    EXPECT_EQ(handed, (std::vector<std::size_t> { large.size() + 1 }));
    EXPECT_EQ(document_budget().held(), 0u);
}

TEST(NdjsonLineReader, OnAnEventLoopALineWhoseHandlerNeedsRoomNotFreeAtOnceIsHandedOutAgainWhereTheReaderMayWait)
{
    struct Case {
        std::string_view name;
        std::string first_chunk;
        std::string second_chunk;
    };
    // The line the handler cannot take on the loop arrives whole in a chunk, or joined from two, or as bytes that
    // are not UTF-8.
    Case const cases[] = {
        { "whole in one chunk", "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n", "" },
        { "joined from two chunks", "{\"a\":1}\n{\"b\"", ":2}\n{\"c\":3}\n" },
        { "not UTF-8", "{\"a\":1}\n{\"b\":\"\xff\"}\n{\"c\":3}\n", "" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<std::string> handed;
        bool on_loop = true;
        auto const take = [&](std::string_view line) {
            handed.emplace_back(line);
            // The line "b" keeps something that needs room the loop cannot wait for.
            if (on_loop && line.starts_with("{\"b\""))
                return ReadControl::Later;
            return ReadControl::Continue;
        };
        NdjsonLineReader reader(64 * 1024, RoomWait::Never);
        EXPECT_EQ(reader.feed(test.first_chunk, take), ReadControl::Continue);
        if (!test.second_chunk.empty()) {
            EXPECT_EQ(reader.feed(test.second_chunk, take), ReadControl::Continue);
        }
        ASSERT_TRUE(reader.suspended());
        on_loop = false;
        EXPECT_EQ(reader.read_suspended(take), ReadControl::Continue);
        EXPECT_FALSE(reader.suspended());
        ASSERT_EQ(handed.size(), 4u);
        EXPECT_EQ(handed[0], "{\"a\":1}");
        EXPECT_EQ(handed[1], handed[2]) << "the line handed out again is not the same line";
        EXPECT_TRUE(handed[2].starts_with("{\"b\""));
        EXPECT_EQ(handed[3], "{\"c\":3}");
        EXPECT_EQ(reader.held_memory(), 0u);
    }
}
