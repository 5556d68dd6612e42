#include "profiles/extension_package.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <zip.h>

#include "core/document_memory.h"
#include "core/files.h"
#include "core/outside_file.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "json/strict_json.h"

namespace zolta::profile_extensions {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CRX_MAGIC = "Cr24";
constexpr std::string_view DEFAULT_EXTENSION_NAME = "Extension";
constexpr std::string_view MANIFEST_NOT_FOUND = "Không thấy manifest.json — đây không phải extension Chrome.";
constexpr std::string_view LOCALES_FOLDER_NAME = "_locales";
constexpr std::string_view MESSAGES_FILE_NAME = "messages.json";
constexpr std::string_view MACOS_METADATA_PREFIX = "__MACOSX";
constexpr std::string_view LOCALISED_NAME_PREFIX = "__MSG_";
constexpr std::string_view LOCALISED_NAME_SUFFIX = "__";
constexpr std::string_view UTF8_BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::size_t UNPACK_READ_CHUNK = 64 * 1024;

// The host patterns that grant an extension every site.
constexpr std::array ALL_SITES_PATTERNS = { std::string_view("<all_urls>"), std::string_view("*://*/*"),
    std::string_view("*://*/"), std::string_view("http://*/*"), std::string_view("https://*/*") };

std::uint32_t read_le32(std::string_view bytes, std::size_t offset)
{
    auto const byte = [&](std::size_t index) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + index])); };
    return byte(0) | (byte(1) << 8) | (byte(2) << 16) | (byte(3) << 24);
}

std::string filesystem_error_text(std::error_code const& error)
{
    return os_error_text(error.value());
}

struct ZipArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// The path inside the destination that an entry name stands for, with "." steps dropped and ".." steps
// applied; nothing for a name that is absolute, holds a NUL or climbs above the destination at any point.
std::optional<fs::path> enclosed_entry_path(std::string_view name)
{
    if (name.empty() || name.find('\0') != std::string_view::npos || name.front() == '/')
        return std::nullopt;
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos)
            end = name.size();
        std::string_view const component = name.substr(start, end - start);
        if (component == "..") {
            if (kept.empty())
                return std::nullopt;
            kept.pop_back();
        } else if (!component.empty() && component != ".") {
            kept.push_back(component);
        }
        start = end + 1;
    }
    fs::path relative;
    for (auto component : kept)
        relative /= fs::path(std::string(component));
    return relative;
}

// Reads at most `limit` bytes of an entry.
Result<std::string> read_zip_entry(zip_file_t* file, std::uint64_t limit)
{
    std::string content;
    std::array<char, UNPACK_READ_CHUNK> buffer;
    while (content.size() < limit) {
        auto const wanted = std::min<std::uint64_t>(buffer.size(), limit - content.size());
        zip_int64_t const count = zip_fread(file, buffer.data(), wanted);
        if (count < 0)
            return fail("Gói extension hỏng: {}", zip_file_strerror(file));
        if (count == 0)
            break;
        content.append(buffer.data(), static_cast<std::size_t>(count));
    }
    return content;
}

// Creates or replaces a regular file. A link already standing at the path is never followed.
Result<UniqueFd> create_unpacked_file(fs::path const& path)
{
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.is_open())
        return fail(os_error_text(errno));
    return file;
}

Result<void> write_unpacked_file(fs::path const& path, std::string_view content)
{
    auto file = TRY(create_unpacked_file(path));
    return write_all(file.get(), content);
}

// Copies one regular file of an extension folder: opened without following a link put there since the folder
// was read, never waited on, and refused once it holds more than `max_bytes` (it grew past the folder's budget).
Result<void> copy_unpacked_file(fs::path const& source, fs::path const& target, std::uint64_t max_bytes)
{
    auto file = TRY(open_outside_file(source, Links::Refuse));
    auto copy = TRY(create_unpacked_file(target));
    return copy_opened_file(file, copy.get(), max_bytes);
}

Result<void> make_unpack_folder(fs::path const& folder)
{
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return fail(filesystem_error_text(error));
    return {};
}

bool is_regular_file_followed(fs::path const& path)
{
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
}

std::string_view without_byte_order_marks(std::string_view text)
{
    while (text.starts_with(UTF8_BYTE_ORDER_MARK))
        text.remove_prefix(UTF8_BYTE_ORDER_MARK.size());
    return text;
}

// A manifest or messages file as JSON; a key given twice keeps its last value, as browsers read them. The
// package comes from outside, so its documents are read by the documents' memory rule.
Result<nlohmann::json> parse_extension_json(std::string_view text)
{
    return json::parse_request_json(without_byte_order_marks(text), json::DuplicateKeys::LastWins);
}

std::optional<std::string> manifest_string_member(nlohmann::json const& object, std::string_view key)
{
    if (!object.is_object())
        return std::nullopt;
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// The string elements of an array member; nothing for a missing member or one of another type.
std::vector<std::string> manifest_string_elements(nlohmann::json const& object, std::string_view key)
{
    std::vector<std::string> strings;
    if (!object.is_object())
        return strings;
    auto found = object.find(key);
    if (found == object.end() || !found->is_array())
        return strings;
    for (auto const& element : *found) {
        if (element.is_string())
            strings.push_back(element.get<std::string>());
    }
    return strings;
}

bool is_all_sites_pattern(std::string_view pattern)
{
    return std::find(ALL_SITES_PATTERNS.begin(), ALL_SITES_PATTERNS.end(), pattern) != ALL_SITES_PATTERNS.end();
}

// The "message" of the first key of a messages file that equals `message_name` ignoring ASCII case, keys taken
// in ascending byte order.
std::optional<std::string> localised_message(fs::path const& messages_file, std::string_view message_name)
{
    // The messages' text and values are charged to the budget of documents from outside while they are held.
    DocumentMemoryScope memory;
    auto text = read_document_file(messages_file);
    if (!text)
        return std::nullopt;
    auto messages = parse_extension_json(*text);
    if (!messages || !messages->is_object() || messages->empty())
        return std::nullopt;
    // nlohmann::json keeps object members sorted by key, byte by byte.
    for (auto const& [key, entry] : messages->items()) {
        if (!equals_ignoring_ascii_case(key, message_name))
            continue;
        return manifest_string_member(entry, "message");
    }
    return std::nullopt;
}

std::string localised_extension_name(fs::path const& manifest_folder, nlohmann::json const& manifest, std::string raw_name)
{
    if (raw_name.size() < LOCALISED_NAME_PREFIX.size() + LOCALISED_NAME_SUFFIX.size()
        || !raw_name.starts_with(LOCALISED_NAME_PREFIX) || !raw_name.ends_with(LOCALISED_NAME_SUFFIX))
        return raw_name;
    std::string_view const message_name = std::string_view(raw_name).substr(LOCALISED_NAME_PREFIX.size(),
        raw_name.size() - LOCALISED_NAME_PREFIX.size() - LOCALISED_NAME_SUFFIX.size());

    std::array<std::string, 3> const candidates
        = { manifest_string_member(manifest, "default_locale").value_or("en"), std::string("en"), std::string("en_US") };
    for (auto const& locale : candidates) {
        // The locale names a folder: one that would leave `_locales` is not looked at.
        if (locale.empty() || locale == "." || locale == ".." || locale.find('/') != std::string::npos
            || locale.find('\0') != std::string::npos)
            continue;
        fs::path const messages_file = manifest_folder / LOCALES_FOLDER_NAME / locale / MESSAGES_FILE_NAME;
        if (auto message = localised_message(messages_file, message_name))
            return *message;
    }
    return raw_name;
}

}

Result<std::string_view> crx_to_zip(std::string_view package)
{
    if (package.size() < 12 || !package.starts_with(CRX_MAGIC))
        return fail("File .crx không đúng định dạng.");
    std::uint32_t const version = read_le32(package, 4);
    std::uint64_t start = 0;
    if (version == 3) {
        start = 12 + static_cast<std::uint64_t>(read_le32(package, 8));
    } else if (version == 2) {
        if (package.size() < 16)
            return fail("File .crx bị cắt cụt.");
        start = 16 + static_cast<std::uint64_t>(read_le32(package, 8)) + read_le32(package, 12);
    } else {
        return fail("Không hỗ trợ .crx phiên bản {}.", version);
    }
    if (start >= package.size())
        return fail("File .crx bị cắt cụt.");
    return package.substr(static_cast<std::size_t>(start));
}

Result<void> unzip_into(std::string_view archive_bytes, fs::path const& destination, UnpackLimits const& limits)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(archive_bytes.data(), archive_bytes.size(), 0, &error);
    if (!source) {
        std::string const text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail("Không đọc được gói extension: {}", text);
    }
    std::unique_ptr<zip_t, ZipArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) {
        zip_source_free(source);
        std::string const text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail("Không đọc được gói extension: {}", text);
    }
    zip_error_fini(&error);

    zip_int64_t const entry_count = zip_get_num_entries(archive.get(), 0);
    if (entry_count < 0)
        return fail("Không đọc được gói extension: {}", zip_strerror(archive.get()));
    if (static_cast<std::uint64_t>(entry_count) > limits.max_entries)
        return fail("Gói extension có quá nhiều tệp.");

    std::uint64_t total = 0;
    for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(entry_count); ++index) {
        std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), index, 0));
        if (!entry)
            return fail("Gói extension hỏng: {}", zip_strerror(archive.get()));
        char const* raw_name = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
        if (!raw_name)
            return fail("Gói extension hỏng: {}", zip_strerror(archive.get()));
        std::string_view const name(raw_name);
        auto relative = enclosed_entry_path(name);
        if (!relative)
            continue;
        fs::path const output = relative->empty() ? destination : destination / *relative;

        if (name.ends_with('/') || name.ends_with('\\')) {
            TRY(make_unpack_folder(output));
            continue;
        }
        // An entry that names the destination itself has no file to write.
        if (relative->empty())
            continue;
        TRY(make_unpack_folder(output.parent_path()));

        // A size in the archive can lie: never read more than what is left of the budget, plus one byte that
        // shows the budget was passed.
        std::uint64_t const budget = limits.max_bytes - std::min(total, limits.max_bytes) + 1;
        std::string const content = TRY(read_zip_entry(entry.get(), budget));
        total += content.size();
        if (total > limits.max_bytes)
            return fail("Gói extension quá lớn sau khi giải nén.");
        TRY(write_unpacked_file(output, content));
    }
    return {};
}

Result<void> copy_dir(fs::path const& source, fs::path const& destination, std::uint64_t& total,
    UnpackLimits const& limits)
{
    TRY(make_unpack_folder(destination));
    std::error_code error;
    fs::directory_iterator entries(source, error);
    if (error)
        return fail(filesystem_error_text(error));
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error)
            return fail(filesystem_error_text(error));
        fs::directory_entry const& entry = *entries;
        auto const status = entry.symlink_status(error);
        if (error)
            return fail(filesystem_error_text(error));
        fs::path const target = destination / entry.path().filename();
        if (fs::is_directory(status)) {
            TRY(copy_dir(entry.path(), target, total, limits));
        } else if (fs::is_regular_file(status)) {
            std::error_code size_error;
            std::uint64_t const size = entry.file_size(size_error);
            std::uint64_t const counted = size_error ? 0 : size;
            total = counted > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : total + counted;
            if (total > limits.max_bytes)
                return fail("Thư mục extension quá lớn.");
            // The file may have changed since its size was read: one that grew is held to what is left of the
            // budget, and one replaced by a link or a special file is left out like those.
            auto copied = copy_unpacked_file(entry.path(), target, limits.max_bytes - (total - counted));
            if (!copied && is_file_too_large(copied.error()))
                return fail("Thư mục extension quá lớn.");
            if (!copied && copied.error() != NOT_A_FILE)
                return fail(std::move(copied).error());
        }
        // Links and special files (pipes, sockets, devices) are left out.
    }
    if (error)
        return fail(filesystem_error_text(error));
    return {};
}

std::optional<fs::path> find_manifest_root(fs::path const& folder)
{
    if (is_regular_file_followed(folder / MANIFEST_FILE_NAME))
        return folder;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error)
        return std::nullopt;
    std::vector<fs::path> candidates;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error)
            break;
        std::error_code type_error;
        if (!entries->is_directory(type_error) || type_error)
            continue;
        if (lossy_utf8(entries->path().filename().native()).starts_with(MACOS_METADATA_PREFIX))
            continue;
        candidates.push_back(entries->path());
    }
    if (candidates.size() != 1 || !is_regular_file_followed(candidates.front() / MANIFEST_FILE_NAME))
        return std::nullopt;
    return candidates.front();
}

Result<ExtensionManifestSummary> read_manifest(fs::path const& manifest_folder)
{
    // The manifest's text and values are charged to the budget of documents from outside while they are held.
    DocumentMemoryScope memory;
    auto text = read_document_file(manifest_folder / MANIFEST_FILE_NAME);
    if (!text || !is_valid_utf8(*text))
        return fail(std::string(MANIFEST_NOT_FOUND));
    auto manifest = parse_extension_json(*text);
    if (!manifest)
        return fail("manifest.json lỗi: {}", manifest.error());

    ExtensionManifestSummary summary;
    std::string const raw_name = manifest_string_member(*manifest, "name").value_or(std::string(DEFAULT_EXTENSION_NAME));
    summary.name = std::string(trim(localised_extension_name(manifest_folder, *manifest, raw_name)));
    summary.version = manifest_string_member(*manifest, "version").value_or("");

    std::vector<std::string> candidates;
    for (auto key : { "permissions", "host_permissions", "optional_permissions" }) {
        auto strings = manifest_string_elements(*manifest, key);
        candidates.insert(candidates.end(), strings.begin(), strings.end());
    }
    summary.all_sites = std::any_of(candidates.begin(), candidates.end(), [](auto const& text) { return is_all_sites_pattern(text); });
    if (!summary.all_sites && manifest->is_object()) {
        auto scripts = manifest->find("content_scripts");
        if (scripts != manifest->end() && scripts->is_array()) {
            for (auto const& script : *scripts) {
                auto matches = manifest_string_elements(script, "matches");
                if (std::any_of(matches.begin(), matches.end(), [](auto const& text) { return is_all_sites_pattern(text); })) {
                    summary.all_sites = true;
                    break;
                }
            }
        }
    }

    for (auto& candidate : candidates) {
        if (!is_all_sites_pattern(candidate) && candidate.find("://") == std::string::npos)
            summary.permissions.push_back(std::move(candidate));
    }
    std::sort(summary.permissions.begin(), summary.permissions.end());
    summary.permissions.erase(std::unique(summary.permissions.begin(), summary.permissions.end()), summary.permissions.end());
    return summary;
}

}
