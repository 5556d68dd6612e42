#pragma once

// An answer's body of known length that the server reads piece by piece while it sends it: a file on disk (a
// video, a library export, a byte range of either) or an asset decompressed as it goes. A large body then
// never sits whole in memory, and a byte range costs only its own bytes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace zolta::net {

// What is left to send of a text that an answer holds in memory: the text, the first of its bytes not sent yet,
// and whether other holders have the text too (a document many answers share), so that where it waits for a slow
// client it can wait once for all of them.
struct UnsentText {
    std::shared_ptr<std::string const> text;
    std::size_t from { 0 };
    bool shared { false };
};

class PieceSource {
public:
    virtual ~PieceSource() = default;

    virtual std::uint64_t length() const = 0;
    // Whether the bytes are held in memory while the source lives (rather than read from disk).
    virtual bool in_memory() const { return false; }
    // For a source held in memory: what it has not given yet, as the texts that hold it, in order.
    virtual std::vector<UnsentText> unsent_texts() const { return {}; }
    // The next `count` bytes of the body into `target` (replacing what it held). Called in order, from one
    // thread at a time, never past length(); it may block (the server calls it on its handler pool).
    virtual Result<void> next(std::size_t count, std::string& target) = 0;
};

// A part of a regular file, opened for reading.
class FileSource final : public PieceSource {
public:
    // The whole file, opened by open_outside_file (core/outside_file.h): a missing file fails, and a folder, a
    // pipe, a device or a socket is refused at once with NOT_A_FILE.
    static Result<std::shared_ptr<FileSource>> open(std::filesystem::path const& path);

    std::uint64_t file_size() const { return m_file_size; }
    // Narrows the body to `length` bytes from `first`, before the first piece is read; both lie in the file.
    void select(std::uint64_t first, std::uint64_t length);

    std::uint64_t length() const override { return m_length; }
    // Fails on a read error, and when the file ends early (it shrank after it was opened).
    Result<void> next(std::size_t count, std::string& target) override;

private:
    FileSource(UniqueFd file, std::uint64_t size);

    UniqueFd m_file;
    std::uint64_t m_file_size { 0 };
    std::uint64_t m_first { 0 };
    std::uint64_t m_length { 0 };
    std::uint64_t m_read { 0 };
};

// Texts held in memory, one after another, any of them shared with other answers: a large JSON document that
// many clients ask for at once goes out to each of them from the one copy, with no copy of each answer's own.
class TextSource final : public PieceSource {
public:
    explicit TextSource(std::vector<std::shared_ptr<std::string const>> texts);

    std::uint64_t length() const override { return m_length; }
    bool in_memory() const override { return true; }
    std::vector<UnsentText> unsent_texts() const override;
    Result<void> next(std::size_t count, std::string& target) override;

private:
    std::vector<std::shared_ptr<std::string const>> m_texts;
    std::uint64_t m_length { 0 };
    // The text being sent and how much of it is out.
    std::size_t m_text { 0 };
    std::size_t m_offset { 0 };
};

// The whole of a source not read yet, at once, for the callers that need it in memory (small bodies only).
Result<std::string> read_all(PieceSource& source);

}
