#include "flows/flow_file_reads.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/document_memory.h"
#include "core/files.h"
#include "core/freed_memory.h"
#include "core/outside_file.h"
#include "core/text.h"
#include "json/strict_json.h"

namespace zolta::flows {

namespace fs = std::filesystem;

namespace {

// A document of about this much text takes a megabyte or more once read: what it leaves free when it goes is
// worth handing back to the system.
constexpr std::size_t LARGE_TEXT_BYTES = LARGE_RELEASE_BYTES / 4;

constexpr std::array<std::string_view, 5> SUMMARY_MEMBERS = { "title", "description", "tags", "cover_image", "inputs" };
// The declared inputs are records (FlowInputDef), whose reader refuses an entry that gives a key twice; the
// generic document keeps only the later value, so the repeat is looked for as the text is read.
constexpr std::array<std::string_view, 1> SUMMARY_RECORD_MEMBERS = { "inputs" };

// One version of a file: another write changes its size or times, a rename puts another file in its place.
struct FileVersion {
    dev_t device;
    ino_t inode;
    off_t size;
    std::int64_t modified_seconds;
    long modified_nanoseconds;
    std::int64_t changed_seconds;
    long changed_nanoseconds;

    auto operator<=>(FileVersion const&) const = default;
};

std::optional<FileVersion> version_of(fs::path const& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return FileVersion { info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec,
        info.st_ctim.tv_sec, info.st_ctim.tv_nsec };
}

// One reading of a file version, which the callers that want it at the same time share: the first does it, the
// others wait for its outcome. It lives while any caller holds what it read.
template<typename T>
struct Reading {
    std::mutex mutex;
    std::condition_variable finished;
    bool done { false };
    std::optional<FlowRead<T>> outcome;
    // What the outcome holds, when that much is worth handing back to the system once it goes.
    bool large { false };

    ~Reading()
    {
        if (large)
            note_large_release();
    }
};

template<typename T>
class SharedReadings {
public:
    using Read = std::function<FlowRead<T>(bool& large)>;

    // The reading of `path`: one under way or still held for the same version, else a new one by `read`.
    std::shared_ptr<Reading<T>> reading_of(fs::path const& path, Read const& read)
    {
        auto const version = version_of(path);
        std::shared_ptr<Reading<T>> reading;
        bool mine = true;
        if (version) {
            std::lock_guard lock(m_mutex);
            std::erase_if(m_readings, [](auto const& entry) { return entry.second.expired(); });
            auto& held = m_readings[*version];
            reading = held.lock();
            mine = !reading;
            if (mine) {
                reading = std::make_shared<Reading<T>>();
                held = reading;
            }
        } else {
            // A file that cannot be looked at is read on its own; the read says what is wrong with it.
            reading = std::make_shared<Reading<T>>();
        }
        if (mine)
            run(*reading, read);
        std::unique_lock lock(reading->mutex);
        reading->finished.wait(lock, [&reading] { return reading->done; });
        return reading;
    }

private:
    static void run(Reading<T>& reading, Read const& read)
    {
        FlowRead<T> outcome = std::unexpected(FlowReadError { FlowReadError::Step::Read, "the file could not be read" });
        bool large = false;
        // Nothing may leave without an outcome: the callers waiting for it would wait for ever.
        try {
            outcome = read(large);
        } catch (std::exception const& failure) {
            outcome = std::unexpected(FlowReadError { FlowReadError::Step::Read, failure.what() });
        }
        std::lock_guard lock(reading.mutex);
        reading.outcome = std::move(outcome);
        reading.large = large;
        reading.done = true;
        reading.finished.notify_all();
    }

    std::mutex m_mutex;
    std::map<FileVersion, std::weak_ptr<Reading<T>>> m_readings;
};

// What listings learnt of flow files, and writers of what they wrote, kept per version of a file: a listing reads
// again only the files that changed since, so that it never waits for room to read a large flow it has seen (or an
// import has just written) while large documents hold the budget. Only small summaries are kept, and at most so
// many; the least recently used go first.
class KeptSummaries {
public:
    std::shared_ptr<nlohmann::json const> find(FileVersion const& version)
    {
        std::lock_guard lock(m_mutex);
        auto kept = m_entries.find(version);
        if (kept == m_entries.end())
            return nullptr;
        kept->second.used = ++m_uses;
        return kept->second.summary;
    }

    void keep(FileVersion const& version, std::shared_ptr<nlohmann::json const> summary, std::size_t bytes)
    {
        std::lock_guard lock(m_mutex);
        if (auto earlier = m_entries.find(version); earlier != m_entries.end()) {
            m_bytes -= earlier->second.bytes;
            m_entries.erase(earlier);
        }
        m_entries.emplace(version, Entry { std::move(summary), bytes, ++m_uses });
        m_bytes += bytes;
        if (m_entries.size() <= MAX_ENTRIES && m_bytes <= MAX_BYTES)
            return;
        // The least recently used quarter goes at once, so that a folder of more flows than are kept costs one
        // such pass per many files, not one per file.
        std::vector<std::map<FileVersion, Entry>::iterator> by_use;
        for (auto entry = m_entries.begin(); entry != m_entries.end(); ++entry)
            by_use.push_back(entry);
        std::ranges::sort(by_use, {}, [](auto const& entry) { return entry->second.used; });
        for (auto const& entry : by_use) {
            if (m_entries.size() <= MAX_ENTRIES / 4 * 3 && m_bytes <= MAX_BYTES / 4 * 3)
                break;
            m_bytes -= entry->second.bytes;
            m_entries.erase(entry);
        }
    }

    // What one summary may take to be kept.
    static constexpr std::size_t MAX_SUMMARY_BYTES = 64 * 1024;

private:
    static constexpr std::size_t MAX_ENTRIES = 8192;
    static constexpr std::size_t MAX_BYTES = 32 * 1024 * 1024;

    struct Entry {
        std::shared_ptr<nlohmann::json const> summary;
        std::size_t bytes;
        std::uint64_t used;
    };

    std::mutex m_mutex;
    std::map<FileVersion, Entry> m_entries;
    std::size_t m_bytes { 0 };
    std::uint64_t m_uses { 0 };
};

KeptSummaries& kept_summaries()
{
    // Never destroyed: a listing may still run on another thread while the process ends.
    static auto* kept = new KeptSummaries;
    return *kept;
}

// About what `value` takes in memory when that is at most `limit`, else none. Walked without recursion, however
// deep the value.
template<typename Json>
std::optional<std::size_t> bytes_within(Json const& value, std::size_t limit)
{
    constexpr std::size_t NODE_BYTES = 32;
    std::size_t bytes = 0;
    std::vector<Json const*> left { &value };
    while (!left.empty()) {
        auto const* node = left.back();
        left.pop_back();
        bytes += NODE_BYTES;
        if (node->is_string())
            bytes += node->template get_ref<typename Json::string_t const&>().size();
        if (node->is_object()) {
            for (auto const& [key, member] : node->items()) {
                bytes += key.size() + NODE_BYTES;
                left.push_back(&member);
            }
        } else if (node->is_array()) {
            for (auto const& element : *node)
                left.push_back(&element);
        }
        if (bytes > limit)
            return std::nullopt;
    }
    return bytes;
}

// What a reading's holder is given: the value, owned by the reading, or its error.
template<typename T>
FlowRead<std::shared_ptr<T const>> shared_outcome(std::shared_ptr<Reading<T>> const& reading)
{
    if (!*reading->outcome)
        return std::unexpected(reading->outcome->error());
    return std::shared_ptr<T const>(reading, &**reading->outcome);
}

// The file at `path` read and its text handed to `parse`, which makes of it what the reading keeps; or the
// reading's error. What the text and the parse took is handed back to the system soon after, when it was much.
template<typename T, typename Parse>
FlowRead<T> read_parsed(fs::path const& path, Parse const& parse)
{
    // The file's text and what is made of it are charged to the budget of documents from outside until the
    // reading is done.
    DocumentMemoryScope memory;
    auto text = read_flow_text(path);
    if (!text)
        return std::unexpected(FlowReadError { FlowReadError::Step::Read, std::move(text).error() });
    bool const large = text->size() >= LARGE_TEXT_BYTES;
    Result<T> parsed = parse(std::move(*text));
    std::string().swap(*text);
    if (large)
        note_large_release();
    if (!parsed)
        return std::unexpected(FlowReadError { FlowReadError::Step::Parse, std::move(parsed).error() });
    return std::move(*parsed);
}

}

Result<std::string> read_flow_text(fs::path const& path)
{
    // A file that says it is too large is not read at all, and one that grows past the cap while it is read is
    // refused at the first byte beyond it.
    auto bytes = read_outside_file(path, MAX_FLOW_FILE_BYTES);
    if (!bytes) {
        if (is_file_too_large(bytes.error()))
            return fail("the file is larger than {} MiB", MAX_FLOW_FILE_BYTES / (1024 * 1024));
        return fail(std::move(bytes).error());
    }
    if (!is_valid_utf8(*bytes))
        return fail("stream did not contain valid UTF-8");
    return std::move(*bytes);
}

Result<nlohmann::ordered_json> parse_flow_document(std::string_view text)
{
    return json::parse_ordered_request_json(text, json::DuplicateKeys::LastWins);
}

std::string flow_parse_failure(std::string_view prefix, std::string const& error)
{
    if (json::is_memory_refusal(error))
        return error;
    return fmt::format("{}: {}", prefix, error);
}

FlowRead<std::shared_ptr<std::string const>> read_shared_flow_text(fs::path const& path)
{
    static SharedReadings<std::string> readings;
    auto reading = readings.reading_of(path, [&path](bool& large) {
        auto compact = read_parsed<std::string>(path, [](std::string text) -> Result<std::string> {
            auto document = parse_flow_document(text);
            // The file's text goes before the answer's is written, and the document's values once it is.
            std::string().swap(text);
            if (!document)
                return fail(std::move(document).error());
            return json::dump_json(*document);
        });
        large = compact && compact->size() >= LARGE_TEXT_BYTES;
        return compact;
    });
    return shared_outcome(reading);
}

FlowRead<std::shared_ptr<nlohmann::json const>> read_shared_flow_summary_members(fs::path const& path)
{
    static SharedReadings<nlohmann::json> readings;
    auto const version = version_of(path);
    if (version) {
        if (auto kept = kept_summaries().find(*version))
            return kept;
    }
    // What a listing keeps of a file is small, whatever the file.
    auto reading = readings.reading_of(path, [&path](bool&) {
        return read_parsed<nlohmann::json>(path,
            [](std::string const& text) {
                return json::parse_request_json_members(text, SUMMARY_MEMBERS, SUMMARY_RECORD_MEMBERS);
            });
    });
    auto outcome = shared_outcome(reading);
    // Kept for the version it was read from only when the file did not change while it was read. Errors are not
    // kept: most are of the moment.
    if (outcome && version && version_of(path) == version) {
        if (auto bytes = bytes_within(**outcome, KeptSummaries::MAX_SUMMARY_BYTES))
            kept_summaries().keep(*version, std::make_shared<nlohmann::json const>(**outcome), *bytes);
    }
    return outcome;
}

void remember_written_flow_summary(fs::path const& path, nlohmann::ordered_json const& document, std::size_t text_bytes)
{
    auto const version = version_of(path);
    // Another writer's file in its place since is not what `document` says.
    if (!version || version->size != static_cast<off_t>(text_bytes))
        return;
    nlohmann::json summary;
    if (document.is_object()) {
        summary = nlohmann::json::object();
        for (auto const name : SUMMARY_MEMBERS) {
            auto member = document.find(name);
            if (member == document.end())
                continue;
            // A summary too large to keep is read from the file when a listing wants it.
            if (!bytes_within(*member, KeptSummaries::MAX_SUMMARY_BYTES))
                return;
            summary[name] = nlohmann::json(*member);
        }
    }
    if (auto bytes = bytes_within(summary, KeptSummaries::MAX_SUMMARY_BYTES))
        kept_summaries().keep(*version, std::make_shared<nlohmann::json const>(std::move(summary)), *bytes);
}

}
