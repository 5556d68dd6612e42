#pragma once

// Opening a path that came from outside the application: a REST route's or a command's argument, a picker's
// answer, an entry of a folder the user fills (the library, the Downloads folder, the flows folder, an extension
// folder). Such a path may name anything: a named pipe whose open waits for a writer, a device that reads
// without end (/dev/zero), a socket, a folder, a file far larger than its reader wants. Every such path is opened
// here, so that none of them ever holds a thread or fills memory: nothing that is not a regular file (or a
// folder, where one is asked for) is opened at all, the open itself never waits, and a read stops at its reader's
// cap without reading on.
//
// Nor is anything opened that lies on one of the kernel's own file systems (proc, sysfs, debugfs, cgroup and the
// like), whatever its kind: their files show the system's state and its controls, not data anyone stored. One
// reads without end or waits for the kernel to say more (/proc/kmsg), one acts when it is written (/proc/self/comm
// renames the process), and their links lead anywhere (/proc/self/fd/1 is the application's own output). They
// are told by the file system the path leads through, as the system resolves it, never by the path's text. What
// is opened stays non-blocking to its end, so that a file of a kind no check knows still cannot hold its reader.
//
// NOTE: Folders are read through opendir, which opens without waiting already; listings look at their entries'
// kinds and never open an entry to show it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/unique_fd.h"

namespace zolta {

// Whether the path's last component may be a symbolic link. A caller that already leaves links out says
// Refuse, so that a link put in place after its check is not followed either.
enum class Links {
    Follow,
    Refuse,
};

enum class Accepted {
    FilesOnly,
    FilesAndFolders,
};

// The refusal of a path that names a pipe, a device, a socket, a folder where none is accepted, or a link where
// links are refused. Callers answer it with their own not-found or not-a-file message.
inline constexpr std::string_view NOT_A_FILE = "Not a regular file";

// The refusal of a path that leads onto one of the kernel's own file systems: "{path} is on the kernel's {name}
// file system, ...", saying why it is no place for documents, exports or folders.
std::string on_kernel_file_system(std::filesystem::path const& path, std::string_view file_system);

// The refusal of a file that had nothing to read yet and would have kept its reader waiting.
inline constexpr std::string_view FILE_WOULD_WAIT
    = "the file has nothing to read yet and would keep its reader waiting: it holds no stored data";

// The refusal of a file larger than its reader takes: "File too large: more than {max_bytes} bytes".
std::string file_too_large(std::uint64_t max_bytes);
bool is_file_too_large(std::string_view error);

// The largest document read whole from a file: a flow, a workflow, a list of prompts, an extension's manifest.
// Twice the largest body the application's servers read, so that any document a client could send, written out
// again in the indented form files use, reads back; what its values may take once parsed is the documents'
// memory rule's to decide (json/strict_json.h).
inline constexpr std::uint64_t MAX_DOCUMENT_FILE_BYTES = 128 * 1024 * 1024;

// A path opened for reading: a regular file, or a folder where folders are accepted.
struct OutsideFile {
    UniqueFd fd;
    bool is_folder { false };
    // A file's size when it was opened; the file may grow or shrink after.
    std::uint64_t size { 0 };
};

// Opens `path` for reading without waiting, and leaves it non-blocking: on_kernel_file_system for a path that
// leads onto one of the kernel's file systems, NOT_A_FILE for anything but a regular file (or a folder, when
// accepted), PATH_HOLDS_NUL (core/files.h) for a path the system cannot take whole. Other errors are the
// operating system's text ("No such file or directory (os error 2)").
Result<OutsideFile> open_outside_file(std::filesystem::path const& path, Links links = Links::Follow,
    Accepted accepted = Accepted::FilesOnly);

// The whole of an opened file, from where its descriptor stands. A file whose size is past `max_bytes` is
// refused unread (file_too_large); one that grows past it while read, or whose size says less than it holds (as
// files of FUSE file systems may), is refused once it gives more than `max_bytes`; one that has nothing to read
// yet ends the read with FILE_WOULD_WAIT. The room the text takes is charged to the thread's document account as
// it is taken (NO_DOCUMENT_MEMORY when none came in time); the read ends with APPLICATION_STOPPING once the
// application stops.
Result<std::string> read_opened_file(OutsideFile const& file, std::uint64_t max_bytes);

// The same, written to `target` as it is read instead of held in memory; a refusal may leave part of it written.
Result<void> copy_opened_file(OutsideFile const& file, int target, std::uint64_t max_bytes);

// open_outside_file and read_opened_file in one.
Result<std::string> read_outside_file(std::filesystem::path const& path, std::uint64_t max_bytes,
    Links links = Links::Follow);

// A document from outside, read whole within MAX_DOCUMENT_FILE_BYTES.
Result<std::string> read_document_file(std::filesystem::path const& path);

// Creates or truncates `path` for writing (mode 0666 less the umask), without waiting: on_kernel_file_system for
// a path that leads onto one of the kernel's file systems, NOT_A_FILE when something other than a regular file
// stands there (a pipe with or without a reader, a device, a socket, a folder), PATH_HOLDS_NUL for a path the
// system cannot take whole. Other errors are the operating system's text.
Result<UniqueFd> create_outside_file(std::filesystem::path const& path);

// Refuses, with on_kernel_file_system, a folder the user names for the application to keep things in (where
// profiles live, say) when it lies on one of the kernel's file systems. Its parts that exist are looked at as for
// opening; one that does not exist yet is to be made in the nearest folder that does, which decides.
Result<void> check_real_file_system(std::filesystem::path const& path);

}
