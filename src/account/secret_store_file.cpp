#include "account/secret_store.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/files.h"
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

std::map<std::string, std::string> read_secrets_file(std::optional<std::filesystem::path> const& path)
{
    if (!path)
        return {};
    auto text = read_file(*path);
    if (!text || !is_valid_utf8(*text))
        return {};
    auto parsed = json::parse_json(*text, json::DuplicateKeys::LastWins);
    if (!parsed || !parsed->is_object())
        return {};
    std::map<std::string, std::string> secrets;
    for (auto const& [key, value] : parsed->items()) {
        if (!value.is_string())
            return {};
        secrets.emplace(key, value.get<std::string>());
    }
    return secrets;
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
    return read_secrets_file(file_path());
}

Result<void> FileSecretStore::write_all(std::map<std::string, std::string> const& secrets) const
{
    std::lock_guard lock(secrets_file_mutex());
    return write_secrets_file(file_path(), secrets);
}

Result<std::optional<std::string>> FileSecretStore::get(std::string_view key)
{
    auto secrets = read_all();
    auto found = secrets.find(std::string(key));
    if (found == secrets.end())
        return std::optional<std::string>();
    return std::optional(found->second);
}

Result<void> FileSecretStore::set(std::string_view key, std::string_view value)
{
    std::lock_guard lock(secrets_file_mutex());
    auto path = file_path();
    auto secrets = read_secrets_file(path);
    secrets.insert_or_assign(std::string(key), std::string(value));
    return write_secrets_file(path, secrets);
}

Result<void> FileSecretStore::remove(std::string_view key)
{
    std::lock_guard lock(secrets_file_mutex());
    auto path = file_path();
    auto secrets = read_secrets_file(path);
    secrets.erase(std::string(key));
    return write_secrets_file(path, secrets);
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
