#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "core/unique_fd.h"
#include "rest_api/served_files.h"

using namespace zolta;

// The name an upload is stored under is the same whether its bytes are hashed in memory or read from the file a
// large upload arrives in, wherever in that file they lie.
TEST(MediaFileName, TheNameFromAFileIsTheNameFromMemory)
{
    // SipHash-1-3 with a zero key over (length, bytes, length), worked out independently.
    std::string const known = std::string("\x89PNG\r\n\x1A\n") + "zolta-upload";
    ASSERT_EQ(rest_api::media_file_name(known, "png"), "c04568ec3e630621.png");

    // Lengths around the hash's 8-byte blocks and the file reader's 256 KiB pieces.
    std::uint64_t const lengths[] = { 0, 1, 7, 8, 9, 20, 256 * 1024 - 1, 256 * 1024, 256 * 1024 + 3, 700 * 1024 + 5 };
    for (std::uint64_t const length : lengths) {
        std::string content;
        for (std::uint64_t index = 0; index < length; ++index)
            content.push_back(static_cast<char>((index * 131 + length) % 251));
        for (std::uint64_t const offset : { std::uint64_t { 0 }, std::uint64_t { 13 } }) {
            UniqueFd file(::memfd_create("upload", MFD_CLOEXEC));
            ASSERT_TRUE(file.is_open());
            std::string const stored = std::string(offset, '<') + content + std::string(29, '>');
            ASSERT_EQ(::pwrite(file.get(), stored.data(), stored.size(), 0), static_cast<ssize_t>(stored.size()));
            auto const from_file = rest_api::media_file_name(file.get(), offset, length, "gif");
            ASSERT_TRUE(from_file) << from_file.error();
            EXPECT_EQ(*from_file, rest_api::media_file_name(content, "gif")) << length << " bytes at " << offset;
        }
    }
    auto const known_from_file = [&] {
        UniqueFd file(::memfd_create("upload", MFD_CLOEXEC));
        (void)::pwrite(file.get(), known.data(), known.size(), 0);
        return rest_api::media_file_name(file.get(), 0, known.size(), "png");
    }();
    EXPECT_EQ(known_from_file.value_or(""), "c04568ec3e630621.png");

    // A file shorter than the content it is said to hold is an error, not a name.
    UniqueFd short_file(::memfd_create("upload", MFD_CLOEXEC));
    ASSERT_EQ(::pwrite(short_file.get(), "abc", 3, 0), 3);
    EXPECT_FALSE(rest_api::media_file_name(short_file.get(), 0, 10, "png"));
}
