#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zolta {

enum class FileMode {
    Shared,  // 0644 file; folders created with the default mode
    Private, // 0600 file; folders it creates are 0700
};

// The text of an operating-system error: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// The refusal of a path that holds a NUL byte. The operating system reads a path only up to its first NUL, so a
// call given such a path would act on another file than the one named, and answer for it.
inline constexpr std::string_view PATH_HOLDS_NUL = "the path holds a NUL byte, which no file name can hold";

// Refuses, with PATH_HOLDS_NUL, a path the operating system cannot take whole. Every helper here that hands a
// path to the system applies it, and so do the readers of paths that come from outside, before they keep one.
Result<void> check_whole_path(std::string_view path);

// Creates a folder and its missing parents. Private folders that this call creates get mode 0700. It succeeds only
// when a folder stands at the path afterwards: a file, a dangling link or a loop of links there is refused with
// the system's text for it.
Result<void> make_directories(std::filesystem::path const& folder, FileMode mode = FileMode::Shared);

// Writes every byte to the open file, however many writes that takes; the error is the system's text.
Result<void> write_all(int fd, std::string_view bytes);

// Ensures a folder exists and is 0700, whoever created it.
Result<void> ensure_private_directory(std::filesystem::path const& folder);

// What an atomic writer puts after the target's name to name its temporary file: ".tmp-{process id}-{12 random
// URL-safe base64 characters}". The random part keeps two writers apart; the process id tells a later start
// whether the save may still be under way (state/stale_temporaries.h).
std::string temporary_name_suffix();

// Creates the file `path`, which must not exist yet (a link there is not followed), writes it with `fill`,
// flushes and closes it: the first step of every writer that renames a temporary file into place. On a failure
// the file is removed again. Errors are the operating system's text.
Result<void> write_new_file(std::filesystem::path const& path, std::function<Result<void>(int fd)> const& fill,
    FileMode mode = FileMode::Shared);

// Replaces `target` with `bytes` so that a reader (or a crash at any moment) only ever sees the old file or
// the complete new one: a unique temporary file beside the target (".{name}" and temporary_name_suffix(), the
// name cut short where the whole would pass NAME_MAX), created without following links, is written and
// flushed, renamed over the target, and the folder is flushed. The parent folder must exist. Errors are the
// operating system's text, after IN_PLACE_UNFLUSHED (below) when only the folder's flush failed.
Result<void> write_file_atomic(std::filesystem::path const& target, std::string_view bytes,
    FileMode mode = FileMode::Shared);

// The same with the content written by `fill` into the open temporary file (copied from another file, say).
Result<void> write_file_atomic_with(std::filesystem::path const& target,
    std::function<Result<void>(int fd)> const& fill, FileMode mode = FileMode::Shared);

// The same for files private to the user: 0600, parent folder created 0700 where missing.
Result<void> write_private_file_atomic(std::filesystem::path const& target, std::string_view bytes);

// What a create-exclusive write found at its target.
enum class NewFile {
    Created,
    // Something already had the name (a file, a folder, a link, even a dangling one); it was left as it was.
    Taken,
};

// Writes `bytes` to `target` only when nothing has that name yet, so that of two writers that want the same
// new name exactly one gets it: the file is written as write_file_atomic writes it and then given the name
// without replacing anything, so a reader never sees it partly written. The name is given by a rename that
// refuses to replace; where the file system cannot do that, by a hard link; where it can do neither (some shared
// folders of virtual machines, some FUSE file systems), by a claim: the writer that creates CLAIM_SUFFIX's file
// beside the target, which every file system does exclusively, may rename its file into place while the name is
// still free, and removes the claim after. Errors are the operating system's text, after IN_PLACE_UNFLUSHED when
// the file was given its name but the folder's flush failed.
Result<NewFile> create_file_exclusive(std::filesystem::path const& target, std::string_view bytes,
    FileMode mode = FileMode::Shared);

// What create_file_exclusive puts after a target's name (with a "." before it) to name its claim. A claim that a
// killed writer left keeps the name taken until start-up removes it (state/stale_temporaries.h).
inline constexpr std::string_view CLAIM_SUFFIX = ".claim";

// Creates or truncates `target` and writes `bytes` into it in place, with the process's default file mode
// (0666 less the umask). Not atomic: for files the user names (exports) and files whose format says they are
// rewritten in place. A pipe, a device, a socket or a folder at `target` is refused at once (NOT_A_FILE,
// core/outside_file.h), never waited on. Other errors are the operating system's text.
Result<void> write_file_in_place(std::filesystem::path const& target, std::string_view bytes);

// Reads the whole of one of the application's own files, of any size. A path that came from outside is read by
// read_outside_file (core/outside_file.h) with its reader's cap instead; this one refuses what is not a regular
// file the same way, so no read ever waits on a pipe. Errors are the operating system's text.
Result<std::string> read_file(std::filesystem::path const& path);

// Flushes a folder's entries (after a rename inside it).
Result<void> sync_directory(std::filesystem::path const& folder);

// The start of the error of a writer above that gave its file the target's name but then could not flush the
// folder: the new file stands there, complete, although a power cut soon after could still take the rename back.
// A caller that keeps something beside the file (a flow's trust mark) keeps it in that case: the file is there.
inline constexpr std::string_view IN_PLACE_UNFLUSHED = "the file is in place, but its folder could not be flushed: ";
// Whether `error` (or an error that carries it) is such a failure.
bool is_in_place_failure(std::string_view error);

}
