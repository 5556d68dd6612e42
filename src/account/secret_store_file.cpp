#include "account/secret_store.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/state_file.h"
#include "core/text.h"
#include "json/strict_json.h"
#include "state/dev_secrets_dir.h"

namespace zolta::auth {

namespace {

// Every change is read, edited in memory and written back whole; one lock for the whole process keeps two
// changes from losing each other's key.
std::mutex& secrets_file_mutex()
{
    static std::mutex mutex;
    return mutex;
}

using Secrets = std::map<std::string, std::string>;

Result<Secrets> parse_secrets(std::string_view bytes)
{
    if (!is_valid_utf8(bytes))
        return fail("stream did not contain valid UTF-8");
    auto parsed = TRY(json::parse_json(bytes, json::DuplicateKeys::LastWins));
    if (!parsed.is_object())
        return fail("not an object of texts");
    Secrets secrets;
    for (auto const& [key, value] : parsed.items()) {
        if (!value.is_string())
            return fail("not an object of texts");
        secrets.emplace(key, value.get<std::string>());
    }
    return secrets;
}

// The file by the rule for the application's own files (core/state_file.h): missing, damaged or foreign, it is an
// empty store; unreadable for any other reason, an error. A folder not known yet holds an empty store.
Result<StateRead<Secrets>> read_secrets_file(std::optional<std::filesystem::path> const& path)
{
    if (!path)
        return StateRead<Secrets> {};
    auto read = read_state_file<Secrets>(*path, parse_secrets);
    if (!read)
        return fail("dev secrets: đọc lỗi: {}", read.error());
    return read;
}

Result<void> write_secrets_file(std::optional<std::filesystem::path> const& path,
    std::map<std::string, std::string> const& secrets)
{
    if (!path)
        return fail("dev secrets: chưa biết thư mục app-data");
    // nlohmann::json keeps object members in ascending key order, which is the file's order.
    nlohmann::json object = nlohmann::json::object();
    for (auto const& [key, value] : secrets)
        object[key] = value;
    // NOTE: The file holds the session in the clear, so it must never be readable by others, not even for the
    // moment between creating it and restricting it: it is written as a private file (0600) beside the target
    // and renamed over it, which also keeps the old secrets whole if the write is cut short.
    if (auto written = write_private_file_atomic(*path, json::dump_json(object, json::JsonStyle::Pretty)); !written)
        return fail("dev secrets: ghi lỗi: {}", written.error());
    return {};
}

// Reads the file, lets `change` edit the store and writes it back; the caller holds the file's lock.
template<typename Change>
Result<void> change_secrets_file(std::optional<std::filesystem::path> const& path, Change&& change)
{
    auto read = TRY(read_secrets_file(path));
    change(read.value);
    if (!path)
        return write_secrets_file(path, read.value);
    return rewrite_state_file(*path, read, [&](Secrets const& secrets) { return write_secrets_file(path, secrets); });
}

}

FileSecretStore::FileSecretStore(std::function<std::optional<std::filesystem::path>()> folder)
    : m_folder(std::move(folder))
{
}

FileSecretStore::FileSecretStore(std::filesystem::path folder)
    : m_folder([folder = std::move(folder)] { return std::optional(folder); })
{
}

std::optional<std::filesystem::path> FileSecretStore::file_path() const
{
    auto folder = m_folder ? m_folder() : std::nullopt;
    if (!folder)
        return std::nullopt;
    return *folder / FILE_NAME;
}

std::map<std::string, std::string> FileSecretStore::read_all() const
{
    std::lock_guard lock(secrets_file_mutex());
    auto read = read_secrets_file(file_path());
    return read ? std::move(read->value) : Secrets {};
}

Result<void> FileSecretStore::write_all(std::map<std::string, std::string> const& secrets) const
{
    std::lock_guard lock(secrets_file_mutex());
    return write_secrets_file(file_path(), secrets);
}

Result<std::optional<std::string>> FileSecretStore::get(std::string_view key)
{
    std::lock_guard lock(secrets_file_mutex());
    auto read = TRY(read_secrets_file(file_path()));
    auto found = read.value.find(std::string(key));
    if (found == read.value.end())
        return std::optional<std::string>();
    return std::optional(found->second);
}

Result<void> FileSecretStore::set(std::string_view key, std::string_view value)
{
    std::lock_guard lock(secrets_file_mutex());
    return change_secrets_file(file_path(),
        [&](Secrets& secrets) { secrets.insert_or_assign(std::string(key), std::string(value)); });
}

Result<void> FileSecretStore::remove(std::string_view key)
{
    std::lock_guard lock(secrets_file_mutex());
    return change_secrets_file(file_path(), [&](Secrets& secrets) { secrets.erase(std::string(key)); });
}

}

namespace zolta::dev_secrets {

auth::FileSecretStore& file()
{
    static auth::FileSecretStore store([] { return dev_secrets::dir(); });
    return store;
}

std::map<std::string, std::string> read_all()
{
    return file().read_all();
}

Result<void> write_all(std::map<std::string, std::string> const& secrets)
{
    return file().write_all(secrets);
}

std::optional<std::string> get(std::string_view key)
{
    auto value = file().get(key);
    return value ? *value : std::nullopt;
}

Result<void> set(std::string_view key, std::string_view value)
{
    return file().set(key, value);
}

Result<void> remove(std::string_view key)
{
    return file().remove(key);
}

}
