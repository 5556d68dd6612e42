/*
 * Redirects the process environment into a temporary folder before a test body runs, then builds
 * the central state from paths in that same folder. The constructor sets the variables first, so
 * create_state() and whatever it reads see only the prepared values. The path helpers derive from
 * one temporary root, so they agree with what the constructor exported.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/files.h"
#include "state/app_paths.h"
#include "state/worker_state.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

// A fresh home and data folder for each test, with every variable the central state reads cleared (the port
// fixed, so that construction binds nothing unless a test asks for the pick), and the application's folders
// pointing into the temporary folder.
class StateFixture : public ::testing::Test {
protected:
    StateFixture()
    {
        environment.set("HOME", (temp / "home").string());
        environment.set("XDG_DATA_HOME", (temp / "data").string());
        for (char const* name : { "QUORVEX_WORKER_HOST", "QUORVEX_PYTHON_BIN", "QUORVEX_WORKER_ENTRY",
                 "QUORVEX_API_KEY", "QUORVEX_MCP_BIN", "QUORVEX_CLOAK_CACHE_DIR", "ZOLTA_ACCOUNT_API_URL" })
            environment.unset(name);
        environment.set("QUORVEX_WORKER_PORT", "38380");
        // Only the bin folder is made here; home and data do not exist until something creates
        // them, as write_text() does for its parents.
        std::filesystem::create_directories(temp / "bin");
    }

    std::filesystem::path data_root() const { return temp / "data"; }
    std::filesystem::path app_data_dir() const { return data_root() / "com.quorvex.app"; }
    std::filesystem::path settings_path() const { return app_data_dir() / "quorvex-settings.json"; }
    std::filesystem::path bin_dir() const { return temp / "bin"; }

    zolta::AppPaths app_paths() const
    {
        return zolta::AppPaths { .app_data_dir = app_data_dir(),
            .executable_path = bin_dir() / "quorvex-app",
            .resource_dirs = { bin_dir() } };
    }

    // A failed creation is recorded as a non-fatal failure and gives null, so the test carries on
    // and must check the pointer before using it.
    std::shared_ptr<zolta::WorkerState> create_state()
    {
        auto state = zolta::WorkerState::create(app_paths());
        if (!state) {
            ADD_FAILURE() << "WorkerState::create failed: " << state.error();
            return nullptr;
        }
        return *state;
    }

    static void write_text(std::filesystem::path const& path, std::string_view text)
    {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    // A file that cannot be read gives the same empty text as an empty file.
    static std::string read_text(std::filesystem::path const& path)
    {
        auto text = zolta::read_file(path);
        return text ? *text : std::string();
    }

    // Follows symlinks and keeps the nine permission bits. A missing file has unknown permissions,
    // 0xFFFF, which the mask turns into 0777.
    static unsigned mode_of(std::filesystem::path const& path)
    {
        std::error_code error;
        auto status = std::filesystem::status(path, error);
        return static_cast<unsigned>(status.permissions()) & 0777;
    }

    TempDir temp;
    // Declared after the folder, so the variables are restored before the folder they point into
    // goes.
    ScopedEnvironment environment;
};
