#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "flows/flow_files.h"
#include "support/temp_dir.h"

// A user flows folder, a built-in flows folder beside a worker entry, a covers folder, and the paths of the
// flow-trust file and the store manifest, all inside one temporary folder.
class FlowFoldersFixture : public ::testing::Test {
protected:
    FlowFoldersFixture()
    {
        std::filesystem::create_directories(folders.user_flows_dir);
        std::filesystem::create_directories(*folders.bundled_flows_dir);
        std::filesystem::create_directories(folders.covers_dir);
    }

    std::filesystem::path user_file(std::string_view id) const { return folders.user_flows_dir / zolta::flows::flow_file_name(id); }
    std::filesystem::path bundled_file(std::string_view id) const
    {
        return *folders.bundled_flows_dir / zolta::flows::flow_file_name(id);
    }

    static void write_text(std::filesystem::path const& path, std::string_view text)
    {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    static std::string read_text(std::filesystem::path const& path) { return zolta::read_file(path).value_or(""); }

    // What load_flow_file answers, read back as a value (its members in the file's order).
    zolta::Result<nlohmann::ordered_json> loaded(std::string_view id) const
    {
        auto text = load_flow_file(folders, id);
        if (!text)
            return zolta::fail(std::move(text).error());
        return nlohmann::ordered_json::parse(**text);
    }

    static bool exists(std::filesystem::path const& path)
    {
        std::error_code error;
        return std::filesystem::exists(std::filesystem::symlink_status(path, error));
    }

    TempDir temp;
    zolta::flows::FlowFolders folders {
        .user_flows_dir = temp / "data" / "flows",
        .bundled_flows_dir = temp / "worker-bin" / "flows",
        .covers_dir = temp / "data" / "flow-covers",
        .flow_trust_path = temp / "data" / "flow-trust.json",
        .store_manifest_path = temp / "data" / "store-installed.json",
    };
};
