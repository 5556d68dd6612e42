/*
 * Routes each secret to the system's store or to a private file, and remembers whether the file
 * has had to step in. One trust check settles the route: without a system store every operation
 * goes straight to the file, otherwise the store is opened anew for each operation and the file
 * serves as a backup. The fallback flag only ever goes from false to true, and secret_storage_kind
 * reports from it.
 */
#include "account/secret_storage.h"

#include <cstdio>

namespace zolta::auth {

SecretStorage::SecretStorage(TrustCheck trust_system_store, SystemStoreOpener open_system_store,
    std::shared_ptr<SecretStore> file)
    : m_trust_check(std::move(trust_system_store))
    , m_open_system_store(std::move(open_system_store))
    , m_file(std::move(file))
{
}

bool SecretStorage::system_store_trusted()
{
    // Concurrent first callers wait for the one check.
    std::call_once(m_trust_once, [this] {
        m_trusted = m_trust_check && m_trust_check();
        if (!m_trusted)
            note_file_fallback("no Secret Service answers on the session bus");
    });
    return m_trusted;
}

void SecretStorage::note_file_fallback(std::string_view reason)
{
    // Keeping the session in a file is weaker than the desktop's keyring; the user is told once, not silently.
    if (!m_file_fallback.exchange(true))
        std::fprintf(stderr, "secrets: %.*s; secrets are kept in the private file %s in the application data folder instead\n",
            static_cast<int>(reason.size()), reason.data(), std::string(FileSecretStore::FILE_NAME).c_str());
}

Result<std::unique_ptr<SecretStore>> SecretStorage::open_system_store()
{
    if (!m_open_system_store)
        return fail("Không truy cập được kho lưu trữ hệ thống: {}", "no system secret store");
    auto opened = m_open_system_store();
    if (!opened)
        return fail("Không truy cập được kho lưu trữ hệ thống: {}", opened.error());
    return opened;
}

Result<std::optional<std::string>> SecretStorage::read_secret(std::string_view key)
{
    if (!system_store_trusted())
        return m_file->get(key);
    // Failing to open the store ends the call with an error; the file is consulted only once the
    // store is open.
    auto store = TRY(open_system_store());
    // An error from the store is treated like a missing value and dropped, so the caller sees the
    // file's result instead. An empty string is still a value and is returned.
    if (auto value = store->get(key); value && *value)
        return value;
    auto from_file = m_file->get(key);
    if (from_file && *from_file)
        note_file_fallback("the Secret Service does not hold a secret that the file does");
    return from_file;
}

Result<void> SecretStorage::write_secret(std::string_view key, std::string_view value)
{
    if (!system_store_trusted())
        return m_file->set(key, value);
    auto store = TRY(open_system_store());
    auto stored = store->set(key, value);
    // Removing the item first lets the second attempt create it afresh instead of replacing it;
    // the result of the removal is ignored because the second set decides.
    if (!stored) {
        (void)store->remove(key);
        stored = store->set(key, value);
    }
    if (stored) {
        // A copy the file took while the system's store was failing would otherwise outlive this one.
        (void)m_file->remove(key);
        return {};
    }
    note_file_fallback(fmt::format("the Secret Service refused a secret ({})", stored.error()));
    return m_file->set(key, value);
}

Result<void> SecretStorage::remove_secret(std::string_view key, std::string_view label)
{
    if (!system_store_trusted())
        return m_file->remove(key);
    auto store = TRY(open_system_store());
    std::optional<std::string> system_error;
    if (auto removed = store->remove(key); !removed)
        system_error = fmt::format("Không xoá được {}: {}", label, removed.error());
    // The file is cleared even when the system's store failed, so a backup copy does not stay
    // behind. If both fail, the system's error is the one returned.
    auto file_removed = m_file->remove(key);
    if (system_error)
        return fail(std::move(*system_error));
    return file_removed;
}

SecretStorage& process_secret_storage()
{
    // The shared_ptr is built on an empty owner, so it points at the static file store without
    // ever deleting it.
    static SecretStorage storage(secret_service_answers, [] { return open_secret_service_store(); },
        std::shared_ptr<SecretStore>(std::shared_ptr<SecretStore>(), &dev_secrets::file()));
    return storage;
}

std::string secret_storage_kind()
{
    // The trust check must run before the flag is read: in a fresh process the flag is still false
    // and would give "secret-service" even with no such service. The answer may later change to
    // "file", but not back.
    auto& storage = process_secret_storage();
    (void)storage.system_store_trusted();
    return storage.file_fallback_in_use() ? "file" : "secret-service";
}

Result<std::optional<std::string>> read_secret(std::string_view key)
{
    return process_secret_storage().read_secret(key);
}

Result<void> write_secret(std::string_view key, std::string_view value)
{
    return process_secret_storage().write_secret(key, value);
}

Result<void> remove_secret(std::string_view key, std::string_view label)
{
    return process_secret_storage().remove_secret(key, label);
}

}
