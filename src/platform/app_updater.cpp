/*
 * Takes an update through three steps, check, download and install, each run by its own call and
 * handing its result to the next through a field. A check leaves the newer release it found in
 * m_found, a download turns that into a verified file named in m_downloaded, and an install
 * consumes the file and records the program to restart. Each step asks the settings source afresh
 * and returns early with an error when something fails. m_mutex is held just long enough to copy
 * or replace these fields, so network and disk work never block their readers.
 */
#include "platform/app_updater.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "core/files.h"
#include "core/text.h"
#include "core/trust_override.h"
#include "core/unique_fd.h"
#include "net/http_client.h"
#include "platform/app_context.h"
#include "platform/headless_ui.h"
#include "platform/update_installer.h"
#include "platform/update_signature.h"

namespace zolta::platform {

using namespace std::chrono_literals;

namespace {

constexpr auto CHECK_TIMEOUT = 30s;
constexpr auto CONNECT_TIMEOUT = 30s;
constexpr std::size_t MAX_RELEASE_DOCUMENT_BYTES = 1 << 20;
// 4 GiB. The shift is done in std::size_t because 4 << 30 does not fit a 32-bit int.
constexpr std::size_t MAX_PACKAGE_BYTES = std::size_t { 4 } << 30;
constexpr std::string_view DOWNLOAD_FILE = "package.download";

// On x86-64 and ARM64 the answer is fixed when the program is built, so it names the build's
// architecture, not the machine's; other builds ask the kernel.
std::string running_arch()
{
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    utsname names {};
    if (uname(&names) == 0)
        return names.machine;
    return "unknown";
#endif
}

// Every kind but AppImage maps to Folder, even one that cannot update itself; check() has turned
// those away before it asks.
PackageKind package_kind(InstallKind kind)
{
    return kind == InstallKind::AppImage ? PackageKind::AppImage : PackageKind::Folder;
}

// Removes what an earlier download left behind; the folder only ever holds the package being downloaded.
void clear_folder(std::filesystem::path const& folder)
{
    // With an error code, a folder that cannot be opened gives an empty loop, and an entry that
    // cannot be removed is passed over.
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator(folder, error))
        std::filesystem::remove_all(entry.path(), error);
}

std::optional<std::uint64_t> content_length(std::vector<HttpHeader> const& headers)
{
    for (auto const& header : headers) {
        if (!equals_ignoring_ascii_case(header.name, "content-length"))
            continue;
        std::uint64_t length = 0;
        auto [end, error] = std::from_chars(header.value.data(), header.value.data() + header.value.size(), length);
        // The whole value must be digits: "1024" gives 1024, while "1024 bytes", an empty value or
        // a number too large for 64 bits is skipped, leaving the length unknown.
        if (error == std::errc() && end == header.value.data() + header.value.size())
            return length;
    }
    return std::nullopt;
}

}

Result<UpdaterSettings> process_updater_settings()
{
    UpdaterSettings settings;
    settings.endpoint = trust_override(UPDATE_ENDPOINT_TEST_VARIABLE).value_or(std::string(app::UPDATER_ENDPOINTS.front()));
    settings.public_key = trust_override(UPDATER_PUBLIC_KEY_VARIABLE).value_or(std::string(app::UPDATER_PUBLIC_KEY));
    settings.current_version = std::string(app::VERSION);
    settings.arch = running_arch();
    settings.install = current_install_location();
    settings.download_dir = TRY(application_data_dir()) / "updates";
    return settings;
}

AppUpdater::AppUpdater(SettingsSource settings)
    : m_settings(std::move(settings))
{
}

Result<std::optional<UpdateInfo>> AppUpdater::check()
{
    auto settings = TRY(m_settings());
    // Refused before any request, so an installation managed elsewhere never contacts the server.
    if (auto refusal = self_update_refusal(settings.install.kind))
        return fail(*refusal);
    auto current = parse_semver(settings.current_version);
    if (!current)
        return fail("This version of Zolta ({}) is not a semantic version", settings.current_version);

    HttpRequest request;
    request.url = settings.endpoint;
    request.set_header("Accept", "application/json");
    request.timeout = CHECK_TIMEOUT;
    request.max_body_bytes = MAX_RELEASE_DOCUMENT_BYTES;
    request.stop = m_stop.get_token();
    auto reply = http_send(request);
    if (!reply)
        return fail("{}: {}", UPDATE_SERVER_UNREACHABLE_MESSAGE, reply.error().message);
    // Tested before is_success() because 204 is a success status too, but has no document to read.
    // Forgetting the earlier find keeps download() from fetching a release no longer offered.
    if (reply->status == 204) {
        std::lock_guard lock(m_mutex);
        m_found.reset();
        return std::optional<UpdateInfo> {};
    }
    if (!reply->is_success())
        return fail("{}: {}", UPDATE_SERVER_FAILED_MESSAGE, reply->status_text());

    auto kind = package_kind(settings.install.kind);
    auto key = platform_key(settings.arch, kind);
    auto release = TRY(read_release_document(reply->body, key));
    auto offered = parse_semver(release.version);
    // Equal or older counts as no update: with 0.3.15 running, 0.3.15 and 0.3.9 both end here,
    // while 0.4.0 goes on.
    if (compare_semver(*offered, *current) <= 0) {
        std::lock_guard lock(m_mutex);
        m_found.reset();
        return std::optional<UpdateInfo> {};
    }
    // Asked only once the release is known to be newer, so an up-to-date installation gets no
    // error over a package it does not need.
    if (!release.package)
        return fail("Zolta {} has no package for this installation ({})", release.version, key);

    std::lock_guard lock(m_mutex);
    m_found = Found { release.version, kind, *release.package };
    return std::optional<UpdateInfo>(
        UpdateInfo { release.version, release.pub_date, release.notes, settings.current_version });
}

Result<void> AppUpdater::download(std::function<void(UpdateProgress const&)> const& progress)
{
    // Held for the whole download and taken before m_mutex; install() uses the same order, so the
    // two cannot deadlock.
    std::lock_guard work(m_work_mutex);
    std::optional<Found> found;
    {
        std::lock_guard lock(m_mutex);
        // Works on a copy, so a check() running meanwhile may replace m_found without changing the
        // package halfway through.
        found = m_found;
    }
    if (!found)
        return fail("No update has been found to download; check for one first");
    if (trim(found->package.signature).empty())
        return fail("Zolta {} has no signature, so it was not downloaded", found->version);
    // Lowercased just to compare the scheme; the request uses the address as given, since its path
    // may be case-sensitive.
    auto url = ascii_lowercase(found->package.url);
    if (!url.starts_with("https://") && !url.starts_with("http://"))
        return fail("Zolta {} cannot be downloaded from {}", found->version, found->package.url);

    auto settings = TRY(m_settings());
    // Read before the folder is cleared, so an unusable key fails without deleting or fetching
    // anything.
    auto key = TRY(read_update_public_key(settings.public_key));
    TRY(ensure_private_directory(settings.download_dir));
    clear_folder(settings.download_dir);
    auto file = settings.download_dir / DOWNLOAD_FILE;

    auto report = [&](UpdateProgress const& step) {
        if (progress)
            progress(step);
    };
    bool started = false;
    {
        // O_NOFOLLOW makes the open fail if the name is a symbolic link, and mode 0600 keeps the
        // file to its owner. The descriptor closes with this block, before the signature check
        // reopens the file by path.
        UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.is_open())
            return fail("Cannot write the update into {}: {}", quoted_path(settings.download_dir), os_error_text(errno));
        HttpRequest request;
        request.url = found->package.url;
        request.connect_timeout = CONNECT_TIMEOUT;
        request.max_body_bytes = MAX_PACKAGE_BYTES;
        // A refusal's body is read whole, and is a message: it may not take what a package may.
        request.max_refusal_body_bytes = MAX_RELEASE_DOCUMENT_BYTES;
        request.stop = m_stop.get_token();
        // Carries a disk error out of the chunk callback, which can only answer Stop. It is looked
        // at before the reply, so the user sees the disk error as the cause, not the interrupted
        // transfer.
        std::optional<std::string> write_error;
        auto reply = http_send_streaming(
            request,
            [&](int status, std::vector<HttpHeader> const& headers) {
                // Only a package counts as started; a refusal's body is read whole and reported below.
                if (status >= 200 && status < 300) {
                    started = true;
                    report({ UpdateProgress::Kind::Started, content_length(headers), 0 });
                }
                return ReadControl::Continue;
            },
            [&](std::string_view chunk) {
                std::string_view rest = chunk;
                while (!rest.empty()) {
                    // One write may take part of the piece: if 10,000 of 16,384 bytes are
                    // accepted, the loop goes round again with the remaining 6,384.
                    auto written = ::write(out.get(), rest.data(), rest.size());
                    if (written < 0 && errno == EINTR)
                        continue;
                    if (written < 0) {
                        write_error = os_error_text(errno);
                        return ReadControl::Stop;
                    }
                    rest.remove_prefix(static_cast<std::size_t>(written));
                }
                // Reports the size of this piece, not a running total; the receiver adds them up.
                report({ UpdateProgress::Kind::Progress, std::nullopt, chunk.size() });
                return ReadControl::Continue;
            });
        auto const failed = [&](std::string why) {
            ::unlink(file.c_str());
            return fail("Zolta {} could not be downloaded: {}", found->version, why);
        };
        if (write_error)
            return failed(fmt::format("cannot write it: {}", *write_error));
        if (!reply)
            return failed(reply.error().message);
        if (!reply->is_success())
            return failed(fmt::format("the server answered {}", reply->status_text()));
        // Brings out write errors the system had delayed, while the download can still fail and
        // delete the file.
        if (::fsync(out.get()) != 0)
            return failed(fmt::format("cannot write it: {}", os_error_text(errno)));
    }
    // Keeps the order of reports: if no success status reached the header callback, Started is
    // sent now with length 0, ahead of Finished.
    if (!started)
        report({ UpdateProgress::Kind::Started, std::uint64_t { 0 }, 0 });
    // Finished means the bytes have arrived, not that they were accepted; the signature check
    // follows, and its outcome is in the returned result.
    report({ UpdateProgress::Kind::Finished, std::nullopt, 0 });

    if (auto verified = verify_update_file_signature(key, found->package.signature, file); !verified) {
        ::unlink(file.c_str());
        return verified;
    }
    std::lock_guard lock(m_mutex);
    // Set only after the signature matched. The signature is kept with the path because install()
    // verifies the file again.
    m_downloaded = Downloaded { found->version, found->package.signature, file };
    return {};
}

Result<void> AppUpdater::install()
{
    // Shared with download(), which would otherwise clear the folder while the package is being
    // put in place.
    std::lock_guard work(m_work_mutex);
    std::optional<Downloaded> downloaded;
    {
        std::lock_guard lock(m_mutex);
        downloaded = m_downloaded;
    }
    if (!downloaded)
        return fail("No update has been downloaded to install");

    auto settings = TRY(m_settings());
    if (auto refusal = self_update_refusal(settings.install.kind))
        return fail(*refusal);
    // The package waited on disk since it was checked; it is checked again right before it replaces anything.
    auto key = TRY(read_update_public_key(settings.public_key));
    TRY(verify_update_file_signature(key, downloaded->signature, downloaded->file));

    if (settings.install.kind == InstallKind::AppImage)
        TRY(replace_appimage(settings.install.path, downloaded->file));
    else
        TRY(replace_folder(settings.install.path, downloaded->file));

    // The new program is already in place, so failing to delete the package does not make the
    // install fail.
    std::error_code ignored;
    std::filesystem::remove(downloaded->file, ignored);
    std::lock_guard lock(m_mutex);
    m_installed_program = settings.install.program;
    // Both are cleared, so a second install() reports that nothing was downloaded, and another
    // download needs a new check().
    m_downloaded.reset();
    m_found.reset();
    return {};
}

std::optional<std::filesystem::path> AppUpdater::installed_program() const
{
    std::lock_guard lock(m_mutex);
    return m_installed_program;
}

void AppUpdater::cancel()
{
    // The stop source is never replaced, so requests made later receive a token that is already
    // stopped. install() does not consult it and runs to its end.
    m_stop.request_stop();
}

}
