#include "state/folder_grants.h"

#include <algorithm>
#include <array>
#include <cwctype>
#include <system_error>

#include <locale.h>
#include <pwd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/outside_file.h"
#include "core/path_equality.h"
#include "core/text.h"
#include "json/strict_json.h"
#include "state/environment.h"
#include "state/worker_state.h"

namespace zolta {

namespace fs = std::filesystem;

namespace {

// System folders whose files belong to the operating system or to other users. The first twelve are the
// macOS ones (harmless here); the rest are their Linux counterparts.
constexpr std::array SYSTEM_FOLDERS = {
    std::string_view("/etc"),
    std::string_view("/usr"),
    std::string_view("/bin"),
    std::string_view("/sbin"),
    std::string_view("/sys"),
    std::string_view("/proc"),
    std::string_view("/dev"),
    std::string_view("/boot"),
    std::string_view("/lib"),
    std::string_view("/system"),
    std::string_view("/library"),
    std::string_view("/private"),
    std::string_view("/var"),
    std::string_view("/run"),
    std::string_view("/root"),
    std::string_view("/lib32"),
    std::string_view("/lib64"),
    std::string_view("/libx32"),
};

constexpr std::array CREDENTIAL_FOLDER_NAMES = {
    std::string_view(".ssh"),
    std::string_view(".aws"),
    std::string_view(".kube"),
    std::string_view(".gnupg"),
};

// Folders directly under the home folder where applications keep cookies, passwords and keychains.
constexpr std::array APP_DATA_FOLDER_NAMES = {
    std::string_view("library"),
    std::string_view("appdata"),
};

constexpr std::string_view NO_FOLDER_CHOSEN = "Chưa chọn thư mục.";
constexpr std::string_view HOME_UNKNOWN = "Không xác định được thư mục người dùng.";
constexpr std::string_view ROOT_REFUSED = "Không cấp được cả ổ đĩa — chọn một thư mục cụ thể.";
constexpr std::string_view HOME_REFUSED
    = "Không cấp được cả thư mục người dùng — nó chứa khoá SSH, mật khẩu trình duyệt và dữ liệu của mọi app.";
constexpr std::string_view CREDENTIALS_REFUSED = "Thư mục chứa thông tin đăng nhập — không cấp được.";
constexpr std::string_view HIDDEN_REFUSED = "Thư mục ẩn (chứa cấu hình, token của các app khác) — không cấp được.";
constexpr std::string_view APP_DATA_REFUSED
    = "Thư mục dữ liệu ứng dụng (cookie, mật khẩu trình duyệt, keychain) — không cấp được.";
constexpr std::string_view SYSTEM_REFUSED = "Thư mục hệ thống — không cấp được.";
constexpr std::string_view OWN_DATA_REFUSED
    = "Thư mục dữ liệu của Zolta (chứa khoá API và thư viện flow) — không cấp được.";

// The character tables of the C.UTF-8 locale, made once and never freed. They give the Unicode case mapping
// without touching the process's global locale, which other threads may be using.
locale_t utf8_ctype_locale()
{
    static locale_t const locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

// Unicode lower-casing of valid UTF-8 text. Should the locale be missing, only ASCII letters are lowered,
// which still compares every ASCII path correctly.
std::string unicode_lowercase(std::string_view text)
{
    static constexpr char32_t CAPITAL_I_WITH_DOT = 0x130;
    locale_t const locale = utf8_ctype_locale();
    std::string lowered;
    lowered.reserve(text.size());
    std::size_t index = 0;
    while (index < text.size()) {
        char32_t code_point = next_code_point(text, index);
        if (code_point < 0x80) {
            lowered.push_back(static_cast<char>(code_point >= 'A' && code_point <= 'Z' ? code_point + 32 : code_point));
            continue;
        }
        // The one letter whose full lower-case form is two code points: "i" and a combining dot above.
        if (code_point == CAPITAL_I_WITH_DOT) {
            lowered.append("i\xCC\x87");
            continue;
        }
        if (locale)
            code_point = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(code_point), locale));
        append_utf8(lowered, code_point);
    }
    return lowered;
}

bool key_is_same_or_inside(std::string_view key, std::string_view parent_key)
{
    if (key == parent_key)
        return true;
    return key.size() > parent_key.size() && key.starts_with(parent_key) && key[parent_key.size()] == '/';
}

std::optional<fs::path> platform_home_folder()
{
    if (auto home = environment_text("HOME"); home && !home->empty())
        return fs::path(*home);
    long buffer_size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(buffer_size > 0 ? static_cast<std::size_t>(buffer_size) : 16384, '\0');
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir
        || !*found->pw_dir)
        return std::nullopt;
    return fs::path(found->pw_dir);
}

}

std::string display_path(fs::path const& path)
{
    return path_text(path);
}

std::string folder_compare_key(fs::path const& path)
{
    std::string text = path_text(path);
    std::ranges::replace(text, '\\', '/');
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return unicode_lowercase(text);
}

bool is_same_or_inside(fs::path const& a, fs::path const& b)
{
    return key_is_same_or_inside(folder_compare_key(a), folder_compare_key(b));
}

Result<fs::path> canonical_home_folder()
{
    auto home = platform_home_folder();
    if (!home)
        return fail(std::string(HOME_UNKNOWN));
    std::error_code error;
    auto canonical = fs::canonical(*home, error);
    if (error)
        return fail(std::string(HOME_UNKNOWN));
    return canonical;
}

std::vector<fs::path> own_data_folders(WorkerState const& state)
{
    std::vector<fs::path> folders;
    for (auto const& folder : { state.config_path().parent_path(), state.app_data_dir() }) {
        std::error_code error;
        auto canonical = fs::canonical(folder, error);
        if (!error)
            folders.push_back(std::move(canonical));
    }
    return folders;
}

std::optional<std::string> folder_grant_rejection(fs::path const& folder, fs::path const& home,
    std::vector<fs::path> const& own_data_folders)
{
    if (folder.relative_path().empty())
        return std::string(ROOT_REFUSED);

    std::string const folder_key = folder_compare_key(folder);
    std::string const home_key = folder_compare_key(home);
    if (key_is_same_or_inside(home_key, folder_key))
        return std::string(HOME_REFUSED);

    for (auto const& component : folder) {
        auto name = unicode_lowercase(path_text(component));
        if (std::ranges::find(CREDENTIAL_FOLDER_NAMES, name) != CREDENTIAL_FOLDER_NAMES.end())
            return std::string(CREDENTIALS_REFUSED);
    }

    bool const inside_home = key_is_same_or_inside(folder_key, home_key);
    if (inside_home) {
        std::vector<std::string_view> pieces;
        std::string_view rest = std::string_view(folder_key).substr(home_key.size());
        while (!rest.empty()) {
            auto slash = rest.find('/');
            auto piece = rest.substr(0, slash);
            if (!piece.empty())
                pieces.push_back(piece);
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        }
        if (std::ranges::any_of(pieces, [](std::string_view piece) { return piece.starts_with('.'); }))
            return std::string(HIDDEN_REFUSED);
        if (!pieces.empty()
            && std::ranges::any_of(APP_DATA_FOLDER_NAMES,
                [&](std::string_view name) { return equals_ignoring_ascii_case(pieces.front(), name); }))
            return std::string(APP_DATA_REFUSED);
    }

    // Some Linux systems keep home folders under a system folder (/var/home on image-based systems, /root for
    // the administrator). Inside a real home folder the rules above already refuse what holds secrets, so the
    // system list applies only outside it; a home folder at the root counts as none.
    bool const exempt_as_home = inside_home && !home_key.empty();
    if (!exempt_as_home) {
        for (auto system_folder : SYSTEM_FOLDERS) {
            if (key_is_same_or_inside(folder_key, system_folder))
                return std::string(SYSTEM_REFUSED);
        }
    }

    for (auto const& own : own_data_folders) {
        if (is_same_or_inside(folder, own) || is_same_or_inside(own, folder))
            return std::string(OWN_DATA_REFUSED);
    }
    return std::nullopt;
}

Result<std::vector<std::string>> add_allowed_folder(WorkerState& state, std::string_view path)
{
    std::string_view const trimmed = trim(path);
    if (trimmed.empty())
        return fail(std::string(NO_FOLDER_CHOSEN));

    std::error_code error;
    auto const canonical = fs::canonical(fs::path(trimmed), error);
    if (error)
        return fail("Không tìm thấy thư mục: {}", trimmed);
    if (!fs::is_directory(canonical, error))
        return fail("Không phải thư mục: {}", trimmed);
    // Whatever name it goes by, a folder of the kernel's holds no files of the user's for a flow to read or write.
    if (auto real = check_real_file_system(fs::path(trimmed)); !real)
        return fail("Không cấp được thư mục này: {}", real.error());

    auto const home = TRY(canonical_home_folder());
    if (auto rejection = folder_grant_rejection(canonical, home, own_data_folders(state)))
        return fail(std::move(*rejection));

    // A canonical path here always starts with "/", so there is no Windows verbatim prefix to remove.
    std::string entry = display_path(canonical);
    auto folders = TRY(state.allowed_folders().with([&](std::vector<std::string>& list) {
        if (std::ranges::find(list, entry) == list.end())
            list.push_back(std::move(entry));
        return list;
    }));
    TRY(state.persist_all());
    return folders;
}

Result<std::vector<std::string>> remove_allowed_folder(WorkerState& state, std::string_view path)
{
    auto folders = TRY(state.allowed_folders().with([&](std::vector<std::string>& list) {
        std::erase(list, path);
        return list;
    }));
    TRY(state.persist_all());
    return folders;
}

std::vector<std::string> blocked_folders_of(std::string_view error_text)
{
    auto const parsed = json::parse_json(error_text, json::DuplicateKeys::LastWins);
    if (!parsed || !parsed->is_object())
        return {};
    auto const detail = parsed->find("detail");
    if (detail == parsed->end() || !detail->is_object())
        return {};
    auto const code = detail->find("code");
    auto const folders = detail->find("folders");
    if (code == detail->end() || !code->is_string() || code->get_ref<std::string const&>() != "path_not_allowed")
        return {};
    if (folders == detail->end() || !folders->is_array())
        return {};
    std::vector<std::string> blocked;
    for (auto const& folder : *folders) {
        if (folder.is_string())
            blocked.push_back(folder.get<std::string>());
    }
    return blocked;
}

namespace helpers {

Result<void> check_output_folder(WorkerState const& state, fs::path const& folder)
{
    if (!folder.is_absolute())
        return fail("Output dir must be an absolute path: {}", quoted_path(folder));

    // The folder may not exist yet: its existing part is resolved, links included, so a link cannot smuggle
    // a refused folder in under an innocent name.
    std::error_code error;
    auto const canonical = fs::weakly_canonical(folder, error);
    if (error)
        return fail("Cannot create output dir {}: {}", quoted_path(folder), os_error_text(error.value()));

    // A folder of the kernel's may even take the folder made in it, but no output is ever kept there.
    if (auto real = check_real_file_system(folder); !real)
        return fail("Cannot keep outputs there: {}", real.error());

    auto const default_folder = fs::weakly_canonical(state.default_output_dir(), error);
    if (!error && path_within(canonical, default_folder))
        return {};

    // Unlike a grant, an output folder is still judged when the home folder does not exist (yet): its
    // location is resolved as far as it exists, which is all the comparisons need.
    auto const home = platform_home_folder();
    if (!home)
        return fail(std::string(HOME_UNKNOWN));
    auto const resolved_home = fs::weakly_canonical(*home, error);
    if (error)
        return fail(std::string(HOME_UNKNOWN));
    if (auto rejection = folder_grant_rejection(canonical, resolved_home, own_data_folders(state)))
        return fail(std::move(*rejection));
    return {};
}

}

}
