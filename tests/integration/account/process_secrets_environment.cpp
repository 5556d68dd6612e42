// The process's own secret storage, as the commands use it, kept out of the user's: its development secrets
// file lives in a folder made for this test program (recorded before any central state records its own), and
// the Secret Service is out of reach, so every secret goes to that file. A child run inside a private Secret
// Service session (secret_service_test.cpp) keeps its bus.

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "secret_service_session.h"
#include "state/dev_secrets_dir.h"
#include "support/temp_dir.h"

namespace {

class ProcessSecretsEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_folder = std::make_unique<TempDir>();
        zolta::dev_secrets::set_dir(m_folder->path());
        if (!in_secret_service_session()) {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            ::unsetenv("XDG_RUNTIME_DIR");
        }
    }

    void TearDown() override { m_folder.reset(); }

private:
    std::unique_ptr<TempDir> m_folder;
};

[[maybe_unused]] auto* const g_process_secrets = ::testing::AddGlobalTestEnvironment(new ProcessSecretsEnvironment);

}
