#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "state/profile_records.h"
#include "state/worker_state.h"
#include "support/state_fixture.h"

// A fresh central state over a temporary data folder, with helpers to seed profiles and proxies directly and to
// read back what reached the settings file.
class ProfilesFixture : public StateFixture {
protected:
    std::shared_ptr<zolta::WorkerState> state = create_state();

    // The settings file as written, or an empty text when it does not exist yet.
    std::string settings_text() const { return read_text(settings_path()); }

    nlohmann::json settings_json() const
    {
        auto text = settings_text();
        return text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text);
    }

    zolta::ProfileEntry add_profile(std::string id, std::string profile_dir)
    {
        zolta::ProfileEntry entry;
        entry.id = std::move(id);
        entry.name = entry.id;
        entry.profile_dir = std::move(profile_dir);
        entry.created_at = 1;
        entry.updated_at = 1;
        auto added
            = state->profiles().with([&](std::vector<zolta::ProfileEntry>& profiles) { profiles.push_back(entry); });
        EXPECT_TRUE(added) << added.error();
        return entry;
    }

    std::vector<zolta::ProfileEntry> profiles() const
    {
        auto copy = state->profiles().snapshot();
        EXPECT_TRUE(copy) << copy.error();
        return copy ? *copy : std::vector<zolta::ProfileEntry> {};
    }

    std::vector<zolta::ProxyEntry> proxies() const
    {
        auto copy = state->proxies().snapshot();
        EXPECT_TRUE(copy) << copy.error();
        return copy ? *copy : std::vector<zolta::ProxyEntry> {};
    }

    // Makes every later settings write fail, as a full disk would, without touching the members this suite
    // looks at.
    void break_settings_writes() { state->sensitive_page_guard().break_for_testing(); }
};
