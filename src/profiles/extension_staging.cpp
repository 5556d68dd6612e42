/*
 * Turns a picked file, a picked folder or a store link into an unpacked extension in the staging
 * area and a description of it. Both commands take the staging lock, clear the area, make a folder
 * under a new token, fill it and let finish_preview read the manifest. Input is checked before the
 * lock: the file command opens the chosen path, the store command finishes its download. The lock
 * lasts until the command returns, and a failure while unpacking or describing removes the folder.
 * The key is the store id, or a digest of the manifest name, file bytes or folder path.
 */
#include "profiles/extension_staging.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/outside_file.h"
#include "core/text.h"
#include "core/trust_override.h"
#include "net/http_client.h"
#include "profiles/extension_folders.h"
#include "profiles/extension_package.h"

namespace zolta::profile_extensions {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t STORE_ID_LENGTH = 32;
constexpr std::size_t FILE_KEY_DIGEST_HEX_DIGITS = 12;
constexpr std::string_view CHROME_WEB_STORE_HOST = "chromewebstore.google.com";
constexpr std::string_view FORMER_CHROME_WEB_STORE_PAGES = "chrome.google.com/webstore";
constexpr std::string_view STORE_ID_SEPARATORS = "/?&=#";
constexpr std::string_view NOT_A_STORE_LINK = "Link không phải trang extension trên Chrome Web Store.";
constexpr std::string_view PACKAGE_FILE_TOO_LARGE = "File extension quá lớn.";
constexpr std::string_view STORE_PACKAGE_TOO_LARGE = "Extension quá lớn.";
constexpr std::string_view UNKNOWN_PACKAGE_FORMAT = "Chỉ nhận file .crx, .zip hoặc thư mục extension.";
constexpr std::string_view NO_MANIFEST_FOLDER = "Không thấy manifest.json — đây không phải extension Chrome.";

// Not recursive: a thread that already holds it must not call a preview command, which locks it
// again.
std::mutex g_staging_mutex;

// Capital letters fail the test, so an id is matched exactly as written.
bool is_store_id(std::string_view text)
{
    return text.size() == STORE_ID_LENGTH && std::all_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

void remove_staging_folder(fs::path const& folder)
{
    // A failed removal is dropped, so the caller still reports the error that led here.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// Clears the staging area and creates a fresh folder for a new token; answers the token.
Result<std::string> begin_staging(WorkerState const& state)
{
    // The caller must hold the staging lock, since this wipes the folders of earlier previews too.
    clear_old_staging(state);
    std::string token = new_token();
    std::error_code error;
    fs::create_directories(staging_dir(state, token), error);
    if (error)
        return fail(os_error_text(error.value()));
    return token;
}

// The last component of a chosen path, "." steps and trailing slashes aside; nothing for a root or a "..".
std::optional<std::string> chosen_file_name(fs::path const& path)
{
    // Keeps the last real component: "/tmp/ext/" ends in an empty one and "/tmp/ext/." in a dot,
    // and both give "ext".
    std::optional<fs::path> last;
    for (auto const& component : path) {
        if (component == "." || component.empty())
            continue;
        last = component;
    }
    if (!last || *last == ".." || *last == path.root_directory())
        return std::nullopt;
    return lossy_utf8(last->native());
}

// Unpacks a CRX or ZIP file, told apart by their first bytes whatever the file's name.
Result<void> unpack_package_file(std::string_view bytes, fs::path const& destination)
{
    if (bytes.size() >= 4 && bytes.starts_with("Cr24")) {
        // The archive is a view into `bytes`, which must stay alive until unzip_into returns.
        auto archive = TRY(crx_to_zip(bytes));
        return unzip_into(archive, destination);
    }
    if (bytes.size() >= 2 && bytes.starts_with("PK"))
        return unzip_into(bytes, destination);
    return fail(std::string(UNKNOWN_PACKAGE_FORMAT));
}

// The package's bytes as a CRX download would bring them, after the checks on the reply.
Result<std::string> download_store_package(std::string_view store_id)
{
    HttpRequest request;
    request.method = HttpMethod::Get;
    request.url = chrome_web_store_download_url(store_id);
    request.timeout = STORE_DOWNLOAD_TIMEOUT;
    request.max_body_bytes = MAX_PACKAGE_BYTES;
    // The store answers with a redirect to the package; one to plain http could bring any package at all.
    request.redirects = Redirects::FollowHttps;

    auto reply = http_send(request);
    if (!reply) {
        auto const& error = reply.error();
        // An error may carry the reply's status. One outside 200 to 299 is reported first, as it
        // tells the user more than the kind of failure; an oversized body under status 200 goes on
        // to the next check.
        if (error.status && (*error.status < 200 || *error.status > 299))
            return fail("Chrome Web Store trả lỗi HTTP {} — extension có thể đã bị gỡ.", *error.status);
        if (error.kind == HttpErrorKind::BodyTooLarge)
            return fail(std::string(STORE_PACKAGE_TOO_LARGE));
        return fail("Không tải được extension: {}", error.message);
    }
    if (!reply->is_success())
        return fail("Chrome Web Store trả lỗi HTTP {} — extension có thể đã bị gỡ.", reply->status);
    if (reply->body.empty())
        return fail("Chrome Web Store không trả gói nào — kiểm lại link.");
    if (reply->body.size() > MAX_PACKAGE_BYTES)
        return fail(std::string(STORE_PACKAGE_TOO_LARGE));
    // A member of `reply` is not moved implicitly on return, so without the move up to 100 MiB
    // would be copied.
    return std::move(reply->body);
}

}

std::unique_lock<std::mutex> lock_staging_area()
{
    return std::unique_lock(g_staging_mutex);
}

std::string new_token()
{
    std::string const bytes = random_bytes(8);
    std::string token;
    token.reserve(16);
    // The cast makes each byte a number from 0 to 255, so two digits always hold it: 10 gives
    // "0a", 255 gives "ff". Eight bytes make the 16 digits.
    for (char byte : bytes)
        token += fmt::format("{:02x}", static_cast<unsigned char>(byte));
    return token;
}

std::string file_extension_key(std::string_view sha256_hex_digest)
{
    return fmt::format("file-{}", sha256_hex_digest.substr(0, FILE_KEY_DIGEST_HEX_DIGITS));
}

std::optional<std::string> parse_store_id(std::string_view text)
{
    std::string_view const trimmed = trim(text);
    if (is_store_id(trimmed))
        return std::string(trimmed);

    // Lowercased only to find the host in any letter case. The id is cut from the text as given,
    // since lowercasing it would let capitals pass.
    std::string const lowered = ascii_lowercase(trimmed);
    if (lowered.find(CHROME_WEB_STORE_HOST) == std::string::npos
        && lowered.find(FORMER_CHROME_WEB_STORE_PAGES) == std::string::npos)
        return std::nullopt;

    // Tries each piece between separators and takes the first that has the form of an id. In
    // "chromewebstore.google.com/detail/name/{id}?hl=vi" the pieces before the id fail on length
    // or letters, and "?" ends the id. The last piece sets `start` to size + 1, which ends the
    // loop; a `start` equal to the size gives an empty piece, which is harmless.
    std::size_t start = 0;
    while (start <= trimmed.size()) {
        std::size_t end = trimmed.find_first_of(STORE_ID_SEPARATORS, start);
        if (end == std::string_view::npos)
            end = trimmed.size();
        std::string_view const piece = trimmed.substr(start, end - start);
        if (is_store_id(piece))
            return std::string(piece);
        start = end + 1;
    }
    return std::nullopt;
}

std::string chrome_web_store_download_url(std::string_view store_id)
{
    std::string base(DEFAULT_CHROME_WEB_STORE_DOWNLOAD_BASE);
    // Only tests move the store: a variable that sent the application's downloads elsewhere would otherwise be
    // a way to hand it another package.
    if (auto configured = trust_override(CHROME_WEB_STORE_BASE_URL_VARIABLE))
        base = *configured;
    // The download path begins with a slash, so those ending the base are dropped to avoid a
    // doubled one.
    while (base.ends_with('/'))
        base.pop_back();
    // The "x" parameter is "id={id}&uc", percent-encoded.
    return fmt::format("{}{}?response=redirect&prodversion=145.0.0.0&acceptformat=crx2,crx3&x=id%3D{}%26uc", base,
        CHROME_WEB_STORE_DOWNLOAD_PATH, store_id);
}

// Expects the staging folder to be filled already and the staging lock to be held by the caller.
Result<ExtensionPreview> finish_preview(WorkerState const& state, std::string const& token, std::string const& key,
    std::string_view source, std::optional<std::string> const& store_id, std::optional<std::string> const& file_name,
    std::string_view profile_id)
{
    fs::path const staged = staging_dir(state, token);
    // Being a lambda, it keeps the early returns of TRY inside, so each failure passes through the
    // one cleanup below.
    auto const describe = [&]() -> Result<ExtensionPreview> {
        auto manifest_root = find_manifest_root(staged);
        if (!manifest_root)
            return fail(std::string(NO_MANIFEST_FOLDER));
        auto manifest = TRY(read_manifest(*manifest_root));
        fs::path const extensions = TRY(profile_dir(state, profile_id));
        std::error_code ignored;
        // The key is checked before it is joined to the path, so one that is not a single safe
        // folder name never reaches the disk. An error from the lookup counts as no existing copy.
        bool const replaces = is_safe_segment(key) && fs::exists(extensions / key, ignored);
        return ExtensionPreview {
            .token = token,
            .key = key,
            .name = std::move(manifest.name),
            .version = std::move(manifest.version),
            .source = std::string(source),
            .store_id = store_id,
            .file_name = file_name,
            .permissions = std::move(manifest.permissions),
            .all_sites = manifest.all_sites,
            .replaces = replaces,
        };
    };
    auto preview = describe();
    if (!preview)
        remove_staging_folder(staged);
    return preview;
}

Result<ExtensionPreview> extension_preview_file(WorkerState const& state, std::string_view profile_id,
    std::string_view path_text_given)
{
    fs::path const path(std::string(trim(path_text_given)));
    std::error_code metadata_error;
    if (!fs::exists(fs::status(path, metadata_error)) || metadata_error)
        return fail("Không mở được file đã chọn.");
    // A pipe, a device or a socket is no package: refused here, before the staging area is touched, and never
    // waited on or read.
    auto chosen = open_outside_file(path, Links::Follow, Accepted::FilesAndFolders);
    // Only this error gets the message about accepted formats; other open failures keep their own
    // text.
    if (!chosen && chosen.error() == NOT_A_FILE)
        return fail(std::string(UNKNOWN_PACKAGE_FORMAT));
    if (!chosen)
        return fail(std::move(chosen).error());
    auto const file_name = chosen_file_name(path);

    // Taken before the area is cleared and held to the end, so no other preview or install can
    // remove the folder while it is filled and read.
    auto staging_lock = lock_staging_area();
    std::string const token = TRY(begin_staging(state));
    fs::path const staged = staging_dir(state, token);

    std::string package_digest;
    auto const unpack = [&]() -> Result<void> {
        if (chosen->is_folder) {
            // A folder has no single run of bytes to digest, so its path stands in: an unnamed
            // extension keeps its key while it is picked by the same path.
            package_digest = sha256_hex(path_text(path));
            std::uint64_t total = 0;
            return copy_dir(path, staged, total);
        }
        auto bytes = read_opened_file(*chosen, MAX_PACKAGE_BYTES);
        if (!bytes && is_file_too_large(bytes.error()))
            return fail(std::string(PACKAGE_FILE_TOO_LARGE));
        if (!bytes)
            return fail(std::move(bytes).error());
        package_digest = sha256_hex(*bytes);
        return unpack_package_file(*bytes, staged);
    };
    // finish_preview is not reached on this way out, so the partly filled folder is removed here.
    if (auto unpacked = unpack(); !unpacked) {
        remove_staging_folder(staged);
        return fail(unpacked.error());
    }

    // A file key follows the display name, so that a newer package of the same extension replaces the older.
    std::string digest = package_digest;
    // A missing or unreadable manifest is no error yet: the package digest stays, and
    // finish_preview repeats both steps and reports the failure.
    if (auto manifest_root = find_manifest_root(staged)) {
        if (auto manifest = read_manifest(*manifest_root); manifest && !manifest->name.empty())
            digest = sha256_hex(manifest->name);
    }
    return finish_preview(state, token, file_extension_key(digest), SOURCE_FILE, std::nullopt, file_name, profile_id);
}

Result<ExtensionPreview> extension_preview_store(WorkerState const& state, std::string_view profile_id,
    std::string_view url)
{
    auto store_id = parse_store_id(url);
    if (!store_id)
        return fail(std::string(NOT_A_STORE_LINK));
    // Downloading before locking keeps a slow transfer from blocking other commands, and a failed
    // one leaves the earlier preview in place.
    std::string const package = TRY(download_store_package(*store_id));

    auto staging_lock = lock_staging_area();
    std::string const token = TRY(begin_staging(state));
    fs::path const staged = staging_dir(state, token);
    auto const unpack = [&]() -> Result<void> {
        // Only a CRX is taken here, with no fallback to a plain ZIP as for a picked file.
        auto archive = TRY(crx_to_zip(package));
        return unzip_into(archive, staged);
    };
    if (auto unpacked = unpack(); !unpacked) {
        remove_staging_folder(staged);
        return fail(unpacked.error());
    }
    // The store id serves as the key as well, so a later download of the same extension is found
    // as a replacement.
    return finish_preview(state, token, *store_id, SOURCE_STORE, store_id, std::nullopt, profile_id);
}

}
