#pragma once

// Flow files the figures of documents read and import: flows of long texts of a given size, written into the
// application's flows folder or beside its data folder for imports to pick.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/app_session.h"

namespace zolta::bench {

// A flow of long texts up to `bytes`, as a flow that types long texts has them.
std::string long_text_flow(std::string const& id, std::size_t bytes);

// Writes `text` as the user's flow `id`.
void write_user_flow(AppSession& app, std::string const& id, std::string const& text);

// Files of distinct flows of long texts, `prefix`-0 to `prefix`-(count - 1), beside the application's data folder,
// for imports to pick; removed when this goes.
class ImportSources {
public:
    ImportSources(AppSession& app, std::string_view prefix, int count, std::size_t bytes);
    ~ImportSources();
    ImportSources(ImportSources const&) = delete;
    ImportSources& operator=(ImportSources const&) = delete;

    std::vector<std::filesystem::path> paths;
};

}
