#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "account/secret_storage.h"
#include "account/secret_store.h"
#include "account/session_cookie.h"
#include "support/temp_dir.h"

// A session cookie of its own, kept in a development secrets file in a temporary folder (no Secret Service), so
// that a test neither touches the process's stored session nor sees another test's.
struct FileSessionCookies {
    std::filesystem::path secrets_file() const { return folder / zolta::auth::FileSecretStore::FILE_NAME; }

    TempDir folder;
    std::shared_ptr<zolta::auth::FileSecretStore> file { std::make_shared<zolta::auth::FileSecretStore>(folder.path()) };
    zolta::auth::SecretStorage storage { [] { return false; }, {}, file };
    zolta::auth::SessionCookieStore cookies { storage };
};
