#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/files.h"
#include "flows/flow_trust.h"
#include "support/temp_dir.h"

// A trust file of `count` entries, half of them untrusted and half approved ("flow-00000", "flow-00001", ...).
// Some 14,000 of them pass zolta::SMALL_DOCUMENT_BYTES, so that reading them needs room in the documents' memory.
inline zolta::TrustFile trust_file_with_entries(std::size_t count)
{
    zolta::TrustFile file;
    for (std::size_t index = 0; index < count; ++index) {
        auto id = std::to_string(100000 + index);
        id[0] = '-';
        file.flows.emplace("flow" + id,
            zolta::TrustEntry { .state = std::string(index % 2 == 0 ? zolta::flow_trust::STATE_UNTRUSTED
                                                                    : zolta::flow_trust::STATE_APPROVED),
                .source = "rest",
                .hash = std::string(64, 'a'),
                .approved_at = std::nullopt,
                .first_run_done = false });
    }
    return file;
}

// A data folder for the flow-trust tests: the user flows folder and the trust file beside it, as the central state
// lays them out. The process-wide trust lock is mended after every test, so one test that breaks it cannot leak
// into the next.
class TrustFolder : public ::testing::Test {
protected:
    TrustFolder() { std::filesystem::create_directories(flows_dir); }
    ~TrustFolder() override { zolta::flow_trust::TRUST_LOCK.repair_for_testing(); }

    // Writes the flow file `{id}.json` and answers the digest of its bytes.
    std::string write_flow(std::string_view flow_id, std::string_view content) const
    {
        write_bytes(flows_dir / (std::string(flow_id) + ".json"), content);
        return zolta::sha256_hex(content);
    }

    static void write_bytes(std::filesystem::path const& path, std::string_view bytes)
    {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    static std::string file_text(std::filesystem::path const& path) { return zolta::read_file(path).value_or(""); }

    // Every write of the trust file replaces it by a rename, so an unchanged inode means the file was not rewritten.
    static ino_t inode_of(std::filesystem::path const& path)
    {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
    }

    std::string trust_text() const { return file_text(trust_path); }

    TempDir temp;
    std::filesystem::path app_dir = temp / "com.quorvex.app";
    std::filesystem::path flows_dir = app_dir / "flows";
    std::filesystem::path trust_path = app_dir / "flow-trust.json";
};
