#pragma once

// Temporary files that a save leaves behind when the process is killed after creating the file and before
// renaming it into place. Nothing ever reads them, and every later save picks a new name, so they would pile up
// with every crash. Start-up removes them before anything writes, only under the names that the application's
// own writers give them, and only where no save can still be under way in them.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/types.h>

namespace zolta::state {

// A name that one of the application's atomic writers gives its temporary files.
struct OurTemporaryName {
    enum class Writer {
        // The name carries its writer's process id.
        Named,
        // An older version's name, which carries none.
        Unnamed,
        // The store manifest's one fixed name.
        Manifest,
        // A claim on a new name, made where the file system can neither rename without replacing nor link
        // (core/files.h): ".{file}.claim".
        Claim,
    };
    Writer writer;
    // The writing process, for Writer::Named.
    pid_t process { 0 };
};

// ".{file}.tmp-{pid}-{12 URL-safe base64 characters}" (the shared writer, core/files.h) and
// "flow-trust.json.tmp-{pid}-{12 such characters}" (the trust file); the same two without "{pid}-", as older
// versions wrote them; "store-installed.json.tmp" (the store manifest); and ".{file}.claim" (a claim on a new
// name).
std::optional<OurTemporaryName> our_temporary_name(std::string_view name);

// True for any of those names.
bool is_stale_temporary_name(std::string_view name);

// An older version's temporary file untouched for this long is taken for one left by a killed save.
inline constexpr std::chrono::seconds UNNAMED_TEMPORARY_AGE { 60 };

// Whether start-up may remove a temporary file of ours that was last written `age` ago: no save can be under way
// in it.
// - A name with its writer: that process is gone. (A process id the system has given again to another process
//   only keeps the file until a later start.)
// - The manifest's fixed name, and a claim: always. Their writer is this application, which holds the data
//   folder's instance lock for its whole life, and at start-up nothing of it writes yet. A claim stands only
//   while its writer gives one file its name, so one found at start-up was left by a killed writer and would
//   keep its name taken for ever.
// - An older version's name: untouched for UNNAMED_TEMPORARY_AGE, as such a version takes no instance lock and
//   may be saving beside this one.
bool may_remove_temporary(OurTemporaryName const& name, std::chrono::seconds age);

// Removes the files (and links) with such names directly inside `folder` that may go, never a folder; answers
// how many went. A folder that is missing or cannot be read removes nothing.
std::size_t remove_stale_temporaries(std::filesystem::path const& folder);

// The folder of the application data folder where the servers write request bodies too large for memory as they
// arrive (net/spool_file.h), each under a temporary name of the shared writer's form.
inline constexpr std::string_view INCOMING_BODIES_FOLDER = "incoming";

// The start-up clean-up: the application data folder (settings, trust file, manifest, secrets), its folder of
// incoming bodies, the flows folder, the store's backups of flows and every store flow's folder in the edit
// history. Answers how many files
// went.
std::size_t remove_stale_temporaries_of_app(std::filesystem::path const& app_data_dir,
    std::filesystem::path const& user_flows_dir);

}
