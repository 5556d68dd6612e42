#pragma once

// The places a secret can be kept, behind one small interface: the desktop's Secret Service (through
// libsecret, secret_store_libsecret.cpp) and the development secrets file, a private JSON file in the
// application data folder (secret_store_file.cpp). Which one holds a secret is decided by secret_storage.h.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zolta::auth {

// One keeper of secrets by key name.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The secret of `key`, or nothing when none is kept.
    virtual Result<std::optional<std::string>> get(std::string_view key) = 0;
    // Keeps `value` under `key`, replacing what was there.
    virtual Result<void> set(std::string_view key, std::string_view value) = 0;
    // Forgets `key`; forgetting a key that holds nothing succeeds.
    virtual Result<void> remove(std::string_view key) = 0;
};

// The service name under which every secret of the application is filed in the Secret Service; the key name
// is the item's account.
inline constexpr std::string_view SECRET_SERVICE_NAME = "zolta";

// True when a Secret Service answers on the user's session bus, whether it runs already or the bus starts it on
// demand (D-Bus activation), which this check then does. Never starts a bus of its own: a session without a
// named bus, or a bus that neither has nor can start the Secret Service, answers false.
bool secret_service_answers();

// Opens the Secret Service for the items of `service`; the error is libsecret's description.
Result<std::unique_ptr<SecretStore>> open_secret_service_store(std::string service = std::string(SECRET_SERVICE_NAME));

// The development secrets file: a JSON object of key names to secret texts, written pretty with keys in
// ascending order and readable by its owner only. A file that is missing, damaged or not such an object reads
// as empty and is replaced by the next write, a damaged one kept aside first (core/state_file.h); one that cannot
// be read for another reason fails the call and is left as it was. Changes are serialised within the process.
class FileSecretStore final : public SecretStore {
public:
    static constexpr std::string_view FILE_NAME = ".dev-secrets.json";

    // The file lives in the folder the function answers at each call; nothing means it is not known yet.
    explicit FileSecretStore(std::function<std::optional<std::filesystem::path>()> folder);
    explicit FileSecretStore(std::filesystem::path folder);

    // The whole store; empty when it cannot be read.
    std::map<std::string, std::string> read_all() const;
    Result<void> write_all(std::map<std::string, std::string> const& secrets) const;

    Result<std::optional<std::string>> get(std::string_view key) override;
    Result<void> set(std::string_view key, std::string_view value) override;
    // Writes the file even when the key was absent, so the file then exists holding "{}".
    Result<void> remove(std::string_view key) override;

private:
    std::optional<std::filesystem::path> file_path() const;

    std::function<std::optional<std::filesystem::path>()> m_folder;
};

}

namespace zolta::dev_secrets {

// The development secrets file in the folder recorded when the central state was created (state/dev_secrets_dir.h).
auth::FileSecretStore& file();

std::map<std::string, std::string> read_all();
Result<void> write_all(std::map<std::string, std::string> const& secrets);
std::optional<std::string> get(std::string_view key);
Result<void> set(std::string_view key, std::string_view value);
Result<void> remove(std::string_view key);

}
