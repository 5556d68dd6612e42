#pragma once

// The browser extensions installed in a profile. Each has two halves kept together here: its unpacked folder
// (named by its key) in the profile's extension folder, and its ProfileExtension record in the profile's
// `extensions` list in the settings file. The worker loads the enabled ones when the profile's browser opens.

#include <string>

#include "core/result.h"
#include "profiles/extension_preview.h"
#include "state/profile_records.h"

namespace zolta {
class WorkerState;
}

namespace zolta::profile_extensions {

// The only browser type that takes extensions.
inline constexpr std::string_view EXTENSION_BROWSER_TYPE = "cloak";

// Moves the staged preview into a ZizezUrarodo profile, replacing a copy with the same key, and records it
// (enabled, at the end of the list) from its manifest read again. Answers the changed profile.
Result<ProfileEntry> extension_install(WorkerState& state, std::string const& profile_id, ExtensionPreview const& preview);

// Turns one installed extension on or off; its folder stays. Answers the changed profile.
Result<ProfileEntry> extension_set_enabled(WorkerState& state, std::string const& profile_id, std::string const& key,
    bool enabled);

// Drops the extension's record and, once the settings are saved, its folder. A key the profile does not hold
// still saves the profile. Answers the changed profile.
Result<ProfileEntry> extension_remove(WorkerState& state, std::string const& profile_id, std::string const& key);

}
