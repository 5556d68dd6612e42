#pragma once

// The built application started as a user would start it on a server, `quorvex-app --headless`, with a fresh
// home and data folder, its stand-in worker found beside it in the build tree, and the account server pointed
// at a closed loopback port so that nothing leaves the machine. The session reads the "Zolta UI:" line and
// calls the application's commands over the browser transport, as the web interface does.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "support/child_program.h"

namespace zolta::bench {

struct BuildTree {
    std::filesystem::path root;

    std::filesystem::path app() const { return root / "quorvex-app"; }
    std::filesystem::path worker() const { return root / "worker-bin" / "quorvex-worker"; }
    std::filesystem::path bare_server() const { return root / "bench" / "bench_bare_httplib_server"; }
};

// What the programs that start the application take: --quick, --smoke (quick, with the large documents at a
// quarter of their quick size: for a sanitized build, whose figures mean nothing and which only shows that the
// programs still run), and --build-dir DIR, by default the build tree the program itself sits in.
struct BenchArguments {
    bool quick { false };
    bool smoke { false };
    BuildTree tree;

    // The size of a large document the figures send or read: `full`, `quick` in a quick run, a quarter of that in
    // a smoke run.
    std::size_t document_bytes(std::size_t full, std::size_t quick_size) const
    {
        return smoke ? quick_size / 4 : quick ? quick_size : full;
    }
};

// Reads them; prints the usage and answers nothing for anything else.
std::optional<BenchArguments> read_bench_arguments(int argc, char** argv);

// A temporary folder removed with its contents when the object goes.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(ScratchFolder const&) = delete;
    ScratchFolder& operator=(ScratchFolder const&) = delete;

    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

class AppSession {
public:
    // Starts the application and waits for its "Zolta UI:" line. `rest_port` is given to it as QUORVEX_API_PORT.
    // `open_file_limits`, as "SOFT:HARD", starts it under those limits of open files (through prlimit(1)).
    static Result<std::unique_ptr<AppSession>> start(BuildTree const& tree, std::uint16_t rest_port,
        std::chrono::milliseconds patience = std::chrono::seconds(30),
        std::optional<std::string> const& open_file_limits = std::nullopt);

    ChildProgram& program() { return *m_program; }
    // From the start to the "Zolta UI:" line.
    double startup_ms() const { return m_startup_ms; }
    std::uint16_t ui_port() const { return m_ui_port; }
    std::uint16_t rest_port() const { return m_rest_port; }
    // The launch's secret, which the page's requests carry.
    std::string const& token() const { return m_token; }
    std::filesystem::path data_dir() const { return m_folder.path() / "data" / "com.quorvex.app"; }

    // One command through the browser transport's invoke route: its value, or its error text.
    Result<nlohmann::json> invoke(std::string const& command, nlohmann::json const& arguments = nlohmann::json::object());

private:
    AppSession() = default;

    ScratchFolder m_folder;
    std::unique_ptr<ChildProgram> m_program;
    double m_startup_ms { 0 };
    std::uint16_t m_ui_port { 0 };
    std::uint16_t m_rest_port { 0 };
    std::string m_token;
};

// Asks GET /api/v1/health on `port` until it answers 200 or `patience` runs out; answers the moment it did.
Result<Clock::time_point> wait_for_health(std::uint16_t port, std::chrono::milliseconds patience);

}
