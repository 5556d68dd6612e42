// Browser-extension packages as they come from a file the user picks or from the web store: a CRX file (or a
// plain ZIP archive) is unwrapped, unpacked into a fresh folder under small limits, and its manifest read.
// Properties: the CRX unwrapping answers a tail of the package; unpacking writes only inside its destination,
// never a link, never more files or bytes than the limits allow; the manifest summary keeps its promises
// (trimmed name, sorted permissions without repeats and without host patterns).

#include <filesystem>
#include <string>

#include "core/text.h"
#include "fuzz_support.h"
#include "profiles/extension_package.h"
#include "support/temp_dir.h"

using namespace zolta;
using namespace zolta::profile_extensions;
namespace fs = std::filesystem;

namespace {

constexpr UnpackLimits LIMITS { .max_entries = 64, .max_bytes = 256 * 1024 };

// One scratch folder per process, emptied before every input and removed when the process ends. The destination
// sits one level down, so that anything written beside it shows.
fs::path const& scratch_root()
{
    static TempDir const root;
    return root.path();
}

void empty_folder(fs::path const& folder)
{
    for (auto const& entry : fs::directory_iterator(folder))
        fs::remove_all(entry.path());
}

void check_unpacked(fs::path const& root, fs::path const& destination)
{
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    for (auto const& entry : fs::directory_iterator(root))
        FUZZ_CHECK_MSG(entry.path() == destination, entry.path().string());
    if (!fs::exists(destination))
        return;
    for (auto const& entry : fs::recursive_directory_iterator(destination)) {
        auto const status = entry.symlink_status();
        FUZZ_CHECK_MSG(!fs::is_symlink(status), entry.path().string());
        FUZZ_CHECK(fs::is_directory(status) || fs::is_regular_file(status));
        if (fs::is_regular_file(status)) {
            ++files;
            bytes += entry.file_size();
        }
    }
    FUZZ_CHECK(files <= LIMITS.max_entries);
    FUZZ_CHECK(bytes <= LIMITS.max_bytes);
}

void check_manifest(fs::path const& destination)
{
    auto manifest_root = find_manifest_root(destination);
    if (!manifest_root)
        return;
    auto summary = read_manifest(*manifest_root);
    if (!summary)
        return;
    FUZZ_CHECK(is_valid_utf8(summary->name));
    FUZZ_CHECK(trim(summary->name) == summary->name);
    auto const& permissions = summary->permissions;
    for (std::size_t index = 0; index < permissions.size(); ++index) {
        FUZZ_CHECK(permissions[index].find("://") == std::string::npos);
        if (index > 0)
            FUZZ_CHECK(permissions[index - 1] < permissions[index]);
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const package = fuzz::as_text(data, size);
    auto const& root = scratch_root();
    empty_folder(root);
    auto const destination = root / "unpacked";

    std::string_view archive = package;
    if (package.starts_with("Cr24")) {
        auto zip = crx_to_zip(package);
        if (!zip)
            return 0;
        FUZZ_CHECK(!zip->empty());
        FUZZ_CHECK(zip->data() + zip->size() == package.data() + package.size());
        FUZZ_CHECK(zip->data() > package.data());
        archive = *zip;
    }
    (void)unzip_into(archive, destination, LIMITS);
    check_unpacked(root, destination);
    check_manifest(destination);
    empty_folder(root);
    return 0;
}
