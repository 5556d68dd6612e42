#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/asset_scope.h"
#include "support/temp_dir.h"

using namespace zolta::platform;
namespace fs = std::filesystem;

namespace {

void write(fs::path const& path, std::string_view text = "x")
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// root/ (granted) with files, links that stay inside and links that escape, beside an outside folder and a
// sibling whose name starts like the root's.
class AssetScopeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        write(m_dir / "root/a.txt");
        write(m_dir / "root/sub/b.png");
        write(m_dir / "root/%2e%2e/odd.txt");
        write(m_dir / "outside/secret.txt");
        write(m_dir / "root-sibling/c.txt");
        fs::create_symlink(m_dir / "outside/secret.txt", m_dir / "root/link-out.txt");
        fs::create_symlink(m_dir / "outside", m_dir / "root/dir-out");
        fs::create_symlink("sub/b.png", m_dir / "root/link-in.png");
        fs::create_symlink(m_dir / "root", m_dir / "root-alias");
        m_scope.allow_directory(m_dir / "root");
    }

    std::string path(std::string_view relative) const { return (m_dir.path() / relative).string(); }

    TempDir m_dir;
    AssetScope m_scope;
};

}

TEST_F(AssetScopeTest, AllowsFilesInsideTheScopeByTheirCanonicalPath)
{
    struct Case {
        char const* requested;
        char const* canonical;
    } const cases[] = {
        { "root/a.txt", "root/a.txt" },
        { "root/sub/b.png", "root/sub/b.png" },
        { "root/./sub//b.png", "root/sub/b.png" },
        { "root/link-in.png", "root/sub/b.png" },
        // "%2e%2e" is a plain folder name at this layer: transports decode before they ask.
        { "root/%2e%2e/odd.txt", "root/%2e%2e/odd.txt" },
    };
    for (auto const& test : cases) {
        auto resolved = m_scope.resolve(path(test.requested));
        ASSERT_TRUE(resolved.has_value()) << test.requested;
        EXPECT_EQ(*resolved, fs::canonical(m_dir / test.canonical)) << test.requested;
    }
}

TEST_F(AssetScopeTest, RefusesPathsThatLeaveTheScope)
{
    std::string const cases[] = {
        path("outside/secret.txt"),
        path("root/../outside/secret.txt"),
        path("root/sub/../../outside/secret.txt"),
        path("root/sub/../a.txt"), // ".." is refused even when it would stay inside
        path("root/link-out.txt"),
        path("root/dir-out/secret.txt"),
        path("root-sibling/c.txt"),
        "root/a.txt",
        "",
        std::string(path("root/a.txt")) + std::string(1, '\0') + "x",
        "/etc/passwd",
    };
    for (auto const& requested : cases) {
        auto resolved = m_scope.resolve(requested);
        ASSERT_FALSE(resolved.has_value()) << requested;
        EXPECT_EQ(resolved.error(), AssetRefusal::OutsideScope) << requested;
    }
}

TEST_F(AssetScopeTest, AnswersNotFoundOnlyInsideTheScope)
{
    for (auto const* requested : { "root/missing.txt", "root/sub", "root", "root/sub/" }) {
        auto resolved = m_scope.resolve(path(requested));
        ASSERT_FALSE(resolved.has_value()) << requested;
        EXPECT_EQ(resolved.error(), AssetRefusal::NotFound) << requested;
    }
    // Outside the scope a missing file is refused like an existing one, so answers reveal nothing there.
    EXPECT_EQ(m_scope.resolve(path("outside/missing.txt")).error(), AssetRefusal::OutsideScope);
}

TEST_F(AssetScopeTest, GrantsTakeEffectAtRunTimeAndCoverLinkedRoots)
{
    EXPECT_FALSE(m_scope.resolve(path("outside/secret.txt")).has_value());
    m_scope.allow_directory(m_dir / "outside/");
    EXPECT_TRUE(m_scope.resolve(path("outside/secret.txt")).has_value());
    EXPECT_TRUE(m_scope.resolve(path("root/link-out.txt")).has_value());

    AssetScope through_link;
    through_link.allow_directory(m_dir / "root-alias");
    EXPECT_TRUE(through_link.resolve(path("root-alias/a.txt")).has_value());
    EXPECT_TRUE(through_link.resolve(path("root/a.txt")).has_value());
    EXPECT_FALSE(through_link.resolve(path("root-alias/link-out.txt")).has_value());
}

TEST(AssetScope, IgnoresRelativeGrantsAndKeepsOneEntryPerRoot)
{
    AssetScope scope;
    scope.allow_directory("relative/folder");
    scope.allow_directory("/data/app");
    scope.allow_directory("/data/app/");
    scope.allow_directory("/data/./app");
    EXPECT_EQ(scope.allowed_roots(), std::vector<fs::path> { "/data/app" });
}
