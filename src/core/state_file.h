#pragma once

// The application's own files that it reads, changes and writes back whole (the flow-trust file, the store's
// install manifest, the file secret store, the settings), and what a read of one of them may conclude. A read can
// fail for a moment's reason: the exit has begun, no file handle is free, the documents' memory is taken, the
// disk answered an I/O error. Taken for an empty file, such a "no, for now" would be written back as the file's
// new content and every entry it held would be gone. So one rule holds for all of them:
// - only a missing file reads as empty;
// - a file whose content does not parse reads as empty too, as each file's format says, but before it is first
//   written over it is kept aside, beside itself as "{name}.corrupt-{UTC time}", so that what it held can still
//   be recovered by hand;
// - any other failure fails the read, and with it the change or the decision that needed it, with its reason;
//   the file stays as it was.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace zolta {

// What a read of one of the application's own files found: its value, or the empty one for a missing file or a
// corrupt one, with why it did not parse.
template<typename T>
struct StateRead {
    T value {};
    std::optional<std::string> corrupt;
};

// Whether a failure is one of the moment's (the exit, no file handle, no memory, the documents' memory taken),
// which a later try may not meet: such a failure is never an answer about the file itself, so a listing says it
// could not list rather than leave a file out, and a server answers 503 rather than 500. `error` may carry the
// failure's text anywhere in it.
bool is_passing_failure(std::string_view error);

// The bytes of the file, or nothing when there is no file at the path. Every other failure is an error: the
// system's text, NOT_A_FILE (core/outside_file.h) for something else standing there, NO_DOCUMENT_MEMORY and
// APPLICATION_STOPPING as for any read of a document. The room the bytes take is charged to the thread's
// document account.
Result<std::optional<std::string>> read_state_file_bytes(std::filesystem::path const& path);

// Reads the file and makes its value with `parse` (a Result<T> of the text). A parse refused for a passing
// reason is an error like any failed read; any other refusal reads as the empty value, with its reason in
// `corrupt`.
template<typename T, typename Parse>
Result<StateRead<T>> read_state_file(std::filesystem::path const& path, Parse&& parse)
{
    auto bytes = TRY(read_state_file_bytes(path));
    if (!bytes)
        return StateRead<T> {};
    Result<T> parsed = parse(std::string_view(*bytes));
    if (parsed)
        return StateRead<T> { .value = std::move(*parsed), .corrupt = std::nullopt };
    if (is_passing_failure(parsed.error()))
        return fail(std::move(parsed).error());
    return StateRead<T> { .value = T {}, .corrupt = std::move(parsed).error() };
}

// Keeps a copy of the file beside it under "{name}.corrupt-{UTC time}" (with "-2", "-3", ... after it when that
// name is taken), and answers the copy's path: a hard link where the file system has them (the same file, with
// its own permissions), else a copy private to the user (0600).
Result<std::filesystem::path> keep_corrupt_state_file(std::filesystem::path const& path);

// Writes `read.value` over the file with `write`, once a corrupt file has been kept aside: the one way a changed
// value goes back to the file it was read from. Failing to keep the file aside fails the change, and nothing is
// written.
template<typename T, typename Write>
Result<void> rewrite_state_file(std::filesystem::path const& path, StateRead<T>& read, Write&& write)
{
    if (read.corrupt) {
        TRY(keep_corrupt_state_file(path));
        read.corrupt.reset();
    }
    return write(std::as_const(read.value));
}

}
