#pragma once

// Where the application's secrets go. When the desktop's Secret Service answers (decided once per process),
// secrets live there and the development secrets file only catches what the service could not take; without
// one, the development secrets file holds them all.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/secret_store.h"
#include "core/result.h"

namespace zolta::auth {

class SecretStorage {
public:
    using TrustCheck = std::function<bool()>;
    using SystemStoreOpener = std::function<Result<std::unique_ptr<SecretStore>>()>;

    // `trust_system_store` runs once, at the first operation; `file` is the development secrets file.
    SecretStorage(TrustCheck trust_system_store, SystemStoreOpener open_system_store, std::shared_ptr<SecretStore> file);

    // Whether the system's store is used; decided at the first call and kept.
    bool system_store_trusted();

    // The secret, or nothing. With the system's store, a value it cannot give (missing or failing) is looked
    // up in the file, where a write that the system's store refused went.
    // "file" while the process's secrets are kept in the development secrets file (see
// SecretStorage::file_fallback_in_use), "secret-service" otherwise. Decides where secrets go if nothing has yet.
std::string secret_storage_kind();

Result<std::optional<std::string>> read_secret(std::string_view key);
    // With the system's store: stored there (a failed attempt is retried once after removing the item), then
    // removed from the file; if the system's store refuses twice, the file takes it.
    Result<void> write_secret(std::string_view key, std::string_view value);
    // Removes the secret from both places; the system's failure is "Không xoá được {label}: {error}".
    Result<void> remove_secret(std::string_view key, std::string_view label);

    // True once a secret is kept in or read from the file instead of the system's store: there is no system
    // store, or it refused or lacked a secret the file then held. The first time, one line on standard error
    // says so.
    bool file_fallback_in_use() const { return m_file_fallback.load(); }

private:
    Result<std::unique_ptr<SecretStore>> open_system_store();
    void note_file_fallback(std::string_view reason);

    TrustCheck m_trust_check;
    SystemStoreOpener m_open_system_store;
    std::shared_ptr<SecretStore> m_file;
    std::once_flag m_trust_once;
    bool m_trusted { false };
    std::atomic<bool> m_file_fallback { false };
};

// The process's storage: the Secret Service when one answers, and the development secrets file in the
// application data folder.
SecretStorage& process_secret_storage();

// "file" while the process's secrets are kept in the development secrets file (see
// SecretStorage::file_fallback_in_use), "secret-service" otherwise. Decides where secrets go if nothing has yet.
std::string secret_storage_kind();

Result<std::optional<std::string>> read_secret(std::string_view key);
Result<void> write_secret(std::string_view key, std::string_view value);
Result<void> remove_secret(std::string_view key, std::string_view label);

}
