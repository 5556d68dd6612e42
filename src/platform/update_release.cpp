/*
 * Parses and orders semantic versions, and turns the update server's JSON reply into a release
 * description for one platform key. A version is cut into number parts and pre-release identifiers
 * that are checked as they are read, and the ordering relies on those checks. The document reader
 * runs the same parser on `version` but keeps the text as received, so a caller that wants to
 * compare it has to parse it again. No state is kept between calls, and malformed input comes back
 * as an empty optional or a failed result.
 */
#include "platform/update_release.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "json/strict_json.h"

namespace zolta::platform {

using Json = nlohmann::json;

namespace {

// The explicit test for empty text is needed because all_of holds for an empty range, which would
// let the gap in "1..2" pass as a number.
bool is_digits(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric part: digits without a leading zero (except "0" itself).
std::optional<std::uint64_t> read_number(std::string_view text)
{
    if (!is_digits(text) || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value that does not fit 64 bits, such as 18446744073709551616, sets `error` and is refused
    // instead of wrapping round.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

bool is_identifier(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Empty pieces are kept so that callers can refuse them: "1..2" gives {"1", "", "2"}, and an empty
// text gives one empty piece. The pieces are views into `text`, so they must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text)
{
    std::vector<std::string_view> parts;
    while (true) {
        auto dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos)
            return parts;
        text.remove_prefix(dot + 1);
    }
}

std::strong_ordering compare_identifier(std::string_view left, std::string_view right)
{
    bool const left_numeric = is_digits(left);
    bool const right_numeric = is_digits(right);
    if (left_numeric && right_numeric) {
        // parse_semver refuses leading zeros in numeric identifiers, so the one with more digits
        // is the larger number and equal lengths can be compared as text. "2" sorts before "10"
        // because it has one digit against two.
        if (left.size() != right.size())
            return left.size() <=> right.size();
        return left.compare(right) <=> 0;
    }
    if (left_numeric != right_numeric)
        return left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return left.compare(right) <=> 0;
}

// A missing key and a JSON null both give an empty optional; a value of any other type than text
// is an error.
Result<std::optional<std::string>> optional_text(Json const& document, char const* key)
{
    auto found = document.find(key);
    if (found == document.end() || found->is_null())
        return std::optional<std::string> {};
    if (!found->is_string())
        return fail("{}: `{}` is not a text", NO_RELEASE_MESSAGE, key);
    return std::optional<std::string>(found->get<std::string>());
}

}

std::optional<SemVer> parse_semver(std::string_view text)
{
    if (text.starts_with('v'))
        text.remove_prefix(1);
    // Build metadata is cut off before the search for a dash, because it may hold one itself: in
    // "1.2.3+a-b" the dash must not start a pre-release. A bare trailing "+" is refused, since its
    // single piece is empty.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        auto build = text.substr(plus + 1);
        if (!std::ranges::all_of(split_dots(build), is_identifier))
            return std::nullopt;
        text = text.substr(0, plus);
    }
    SemVer version;
    // Only the first dash separates, so "1.2.3-x-y" has the one identifier "x-y". Identifiers made
    // of digits must also pass read_number, which refuses "beta.02".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto identifier : split_dots(text.substr(dash + 1))) {
            if (!is_identifier(identifier) || (is_digits(identifier) && !read_number(identifier)))
                return std::nullopt;
            version.pre_release.emplace_back(identifier);
        }
        text = text.substr(0, dash);
    }
    auto numbers = split_dots(text);
    if (numbers.size() != 3)
        return std::nullopt;
    auto major = read_number(numbers[0]);
    auto minor = read_number(numbers[1]);
    auto patch = read_number(numbers[2]);
    if (!major || !minor || !patch)
        return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::strong_ordering compare_semver(SemVer const& left, SemVer const& right)
{
    if (auto order = std::tie(left.major, left.minor, left.patch) <=> std::tie(right.major, right.minor, right.patch);
        order != 0)
        return order;
    // A release comes after every pre-release of the same version.
    if (left.pre_release.empty() && right.pre_release.empty())
        return std::strong_ordering::equal;
    if (left.pre_release.empty())
        return std::strong_ordering::greater;
    if (right.pre_release.empty())
        return std::strong_ordering::less;
    // The first pair that differs decides, so "beta.2" comes before "beta.10". When the shorter
    // list runs out without a difference, the longer one is later: "beta" comes before "beta.1".
    for (std::size_t index = 0; index < std::min(left.pre_release.size(), right.pre_release.size()); ++index) {
        if (auto order = compare_identifier(left.pre_release[index], right.pre_release[index]); order != 0)
            return order;
    }
    return left.pre_release.size() <=> right.pre_release.size();
}

std::string platform_key(std::string_view arch, PackageKind kind)
{
    return fmt::format("linux-{}-{}", arch, kind == PackageKind::AppImage ? "appimage" : "folder");
}

Result<ReleaseDocument> read_release_document(std::string_view body, std::string_view platform)
{
    auto parsed = json::parse_json(body, json::DuplicateKeys::LastWins);
    if (!parsed || !parsed->is_object())
        return fail("{}: the reply is not a JSON object", NO_RELEASE_MESSAGE);
    auto const& document = *parsed;
    auto version = document.find("version");
    if (version == document.end() || !version->is_string() || !parse_semver(version->get<std::string>()))
        return fail("{}: it has no valid `version`", NO_RELEASE_MESSAGE);

    ReleaseDocument release;
    release.version = version->get<std::string>();
    release.notes = TRY(optional_text(document, "notes"));
    release.pub_date = TRY(optional_text(document, "pub_date"));

    auto platforms = document.find("platforms");
    // A document without an entry for this platform is still valid: the release is returned with
    // `package` unset, which callers must tell apart from a failure.
    if (platforms == document.end() || platforms->is_null())
        return release;
    if (!platforms->is_object())
        return fail("{}: `platforms` is not an object", NO_RELEASE_MESSAGE);
    auto entry = platforms->find(platform);
    if (entry == platforms->end())
        return release;
    if (!entry->is_object() || !entry->contains("url") || !(*entry)["url"].is_string())
        return fail("{}: the entry `{}` has no `url`", NO_RELEASE_MESSAGE, platform);
    ReleasePackage package { (*entry)["url"].get<std::string>(), {} };
    if (auto signature = entry->find("signature"); signature != entry->end() && !signature->is_null()) {
        if (!signature->is_string())
            return fail("{}: the signature of `{}` is not a text", NO_RELEASE_MESSAGE, platform);
        package.signature = signature->get<std::string>();
    }
    release.package = std::move(package);
    return release;
}

}
