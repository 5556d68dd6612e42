/*
 * Checks the secret store and the session cookie storage against real session buses rather than a
 * mock. Each outer test but the first starts this program again through
 * `run_in_secret_service_session` with a filter naming one inner suite, and judges that child by
 * its exit status and its printed summary. The inner suites read the session kind from the
 * environment and skip unless it is theirs, while the outer tests skip inside a session, so a
 * child never starts another child.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "account/secret_storage.h"
#include "account/secret_store.h"
#include "account/session_cookie.h"
#include "core/files.h"
#include "secret_service_session.h"
#include "support/temp_dir.h"

using namespace zolta;
using namespace zolta::auth;

namespace {

// The secret as the desktop's own tool sees it.
std::string secret_tool_lookup(std::string const& account)
{
    // A lookup that finds nothing prints nothing, so a missing item reads as an empty string here,
    // which the cookie test relies on after `clear`.
    std::string command = "secret-tool lookup service zolta account " + account + " 2>/dev/null";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::size_t count = std::fread(buffer, 1, sizeof(buffer), pipe))
            output.append(buffer, count);
        ::pclose(pipe);
    }
    return output;
}

// The exit status alone is not enough: googletest also ends with 0 when tests were skipped or when
// the filter matched none, so the printed summary is checked too.
void expect_child_passed(std::string_view kind, std::string const& filter)
{
    auto run = run_in_secret_service_session(kind, filter);
    // The later checks dereference `run`, so a child that could not be started or timed out has to
    // end this helper here.
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_status, 0) << run->output;
    EXPECT_NE(run->output.find("[  PASSED  ]"), std::string::npos) << run->output;
    // A filter that no longer matches a suite, say after a rename, would otherwise pass without
    // running anything.
    EXPECT_EQ(run->output.find("[  PASSED  ] 0 tests"), std::string::npos) << run->output;
    // An inner test skips when the session kind is not the one it expects, so a skip in the child
    // means that kind and filter do not belong together.
    EXPECT_EQ(run->output.find("[  SKIPPED ]"), std::string::npos) << run->output;
}

TEST(SecretService, WithoutANamedSessionBusNoneAnswers)
{
    if (in_secret_service_session())
        GTEST_SKIP() << "runs in the test program itself";
    // The test program's environment names no session bus (process_secrets_environment.cpp).
    EXPECT_FALSE(secret_service_answers());
    // Opening has to report failure by itself, even for a caller that did not ask
    // `secret_service_answers` first.
    auto opened = open_secret_service_store();
    EXPECT_FALSE(opened);
}

TEST(SecretService, StoresInAnUnlockedKeyring)
{
    if (in_secret_service_session())
        GTEST_SKIP() << "runs in the test program itself";
    expect_child_passed("keyring", "InSecretServiceSession.*");
}

TEST(SecretService, ABusWithoutASecretServiceIsNotTrusted)
{
    if (in_secret_service_session())
        GTEST_SKIP() << "runs in the test program itself";
    expect_child_passed("bare", "InBareSession.*");
}

TEST(SecretService, ASecretServiceTheBusStartsOnDemandIsUsed)
{
    if (in_secret_service_session())
        GTEST_SKIP() << "runs in the test program itself";
    expect_child_passed("activatable", "InActivatableSession.*");
}

// These run only in the child, inside the private session.

TEST(InSecretServiceSession, ItemsOfServiceZolta)
{
    if (secret_service_session_kind() != "keyring")
        GTEST_SKIP() << "runs inside a private Secret Service session";
    ASSERT_TRUE(secret_service_answers());
    auto store = open_secret_service_store();
    ASSERT_TRUE(store) << store.error();

    // A missing item is a successful result holding no value; `value()` on an error would not give
    // `nullopt`.
    EXPECT_EQ((*store)->get("account-session").value(), std::nullopt);
    ASSERT_TRUE((*store)->set("account-session", "zolta_session=abc"));
    EXPECT_EQ((*store)->get("account-session").value(), "zolta_session=abc");
    // Reading through another program shows that the item carries the attributes `service zolta`
    // and `account`, which the store's own `get` could not prove.
    EXPECT_EQ(secret_tool_lookup("account-session"), "zolta_session=abc");
    // Setting the same account again must replace the value, not leave the old one to be found.
    ASSERT_TRUE((*store)->set("account-session", "zolta_session=def"));
    EXPECT_EQ(secret_tool_lookup("account-session"), "zolta_session=def");

    ASSERT_TRUE((*store)->remove("account-session"));
    EXPECT_EQ((*store)->get("account-session").value(), std::nullopt);
    EXPECT_TRUE((*store)->remove("account-session")) << "removing what is not there succeeds";
}

TEST(InSecretServiceSession, TheSessionCookieLivesInTheKeyringAndLeavesTheFileEmpty)
{
    if (secret_service_session_kind() != "keyring")
        GTEST_SKIP() << "runs inside a private Secret Service session";
    TempDir folder;
    auto file = std::make_shared<FileSecretStore>(folder.path());
    // A copy left in the file from a time without the Secret Service.
    ASSERT_TRUE(file->set("account-session", "zolta_session=old"));
    // The storage gets the probe, a way to open the system store, and the file store to use
    // otherwise.
    SecretStorage storage(secret_service_answers, [] { return open_secret_service_store(); }, file);
    SessionCookieStore cookies(storage);
    ASSERT_TRUE(storage.system_store_trusted());

    ASSERT_TRUE(cookies.save("zolta_session=new"));
    EXPECT_EQ(secret_tool_lookup("account-session"), "zolta_session=new");
    // Saving to the keyring also removes the old copy from the file, leaving an empty JSON object,
    // so the outdated cookie cannot be read back later.
    EXPECT_EQ(read_file(folder / FileSecretStore::FILE_NAME).value_or(""), "{}");
    EXPECT_EQ(cookies.load().value(), "zolta_session=new");

    ASSERT_TRUE(cookies.clear());
    EXPECT_EQ(secret_tool_lookup("account-session"), "");
    EXPECT_EQ(cookies.load().value(), std::nullopt);
    EXPECT_EQ(read_file(folder / FileSecretStore::FILE_NAME).value_or(""), "{}");
}

TEST(InBareSession, NoSecretServiceAnswers)
{
    if (secret_service_session_kind() != "bare")
        GTEST_SKIP() << "runs inside a private session without a Secret Service";
    EXPECT_FALSE(secret_service_answers());
    // Asked twice because the first question must not change the answer to the next.
    EXPECT_FALSE(secret_service_answers());
}

TEST(InActivatableSession, TheSecretServiceIsStartedWhenFirstAskedFor)
{
    if (secret_service_session_kind() != "activatable")
        GTEST_SKIP() << "runs inside a private session whose bus can start a Secret Service";
    // Nothing runs yet: only the bus knows how to start GNOME Keyring, and asking is what starts it.
    ASSERT_TRUE(secret_service_answers());
    auto store = open_secret_service_store();
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ((*store)->get("account-session").value(), std::nullopt);
}

}
