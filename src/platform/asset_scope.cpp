#include "platform/asset_scope.h"

#include <algorithm>
#include <system_error>

#include "core/path_equality.h"

namespace zolta::platform {

namespace fs = std::filesystem;

namespace {

fs::path without_trailing_separator(fs::path path)
{
    if (!path.empty() && path.filename().empty() && path.has_parent_path() && path != path.root_path())
        return path.parent_path();
    return path;
}

void add_once(std::vector<fs::path>& roots, fs::path const& root)
{
    if (std::ranges::find(roots, root) == roots.end())
        roots.push_back(root);
}

}

void AssetScope::allow_directory(fs::path const& root)
{
    if (!root.is_absolute())
        return;
    auto normal = without_trailing_separator(root.lexically_normal());
    std::lock_guard lock(m_mutex);
    add_once(m_roots, normal);
    add_once(m_plain_roots, normal);
}

void AssetScope::allow_library(fs::path const& root)
{
    if (!root.is_absolute())
        return;
    auto normal = without_trailing_separator(root.lexically_normal());
    std::lock_guard lock(m_mutex);
    add_once(m_roots, normal);
    add_once(m_library_roots, normal);
}

void AssetScope::refuse_places(PlacesSource source)
{
    if (!source)
        return;
    std::lock_guard lock(m_mutex);
    m_refused.push_back(std::move(source));
}

namespace {

// A place as named and, when it exists, with its links resolved, so that a place that is itself a link counts
// from either side.
std::vector<fs::path> forms_of(fs::path const& place)
{
    std::vector<fs::path> forms { place };
    std::error_code error;
    auto resolved = fs::canonical(place, error);
    if (!error)
        forms.push_back(std::move(resolved));
    return forms;
}

// True when `canonical` lies under one of `places`, each taken in both its forms.
bool under_any(fs::path const& canonical, std::vector<fs::path> const& places)
{
    return std::ranges::any_of(places, [&](fs::path const& place) {
        if (!place.is_absolute())
            return false;
        return std::ranges::any_of(forms_of(without_trailing_separator(place.lexically_normal())),
            [&](fs::path const& form) { return path_within(canonical, form); });
    });
}

// The depth of the deepest of `roots` (in either form) that holds `canonical`; -1 when none does.
std::ptrdiff_t deepest_holding(fs::path const& canonical, std::vector<fs::path> const& roots)
{
    std::ptrdiff_t deepest = -1;
    for (auto const& root : roots) {
        for (auto const& form : forms_of(root)) {
            if (path_within(canonical, form))
                deepest = std::max(deepest, std::distance(form.begin(), form.end()));
        }
    }
    return deepest;
}

}

bool AssetScope::is_refused(fs::path const& canonical) const
{
    std::vector<PlacesSource> sources;
    {
        std::lock_guard lock(m_mutex);
        sources = m_refused;
    }
    // The sources read the application's state: they are asked without this scope's lock.
    return std::ranges::any_of(sources, [&](PlacesSource const& source) { return under_any(canonical, source()); });
}

bool AssetScope::in_library(fs::path const& canonical) const
{
    std::vector<fs::path> plain;
    std::vector<fs::path> library;
    {
        std::lock_guard lock(m_mutex);
        plain = m_plain_roots;
        library = m_library_roots;
    }
    // The nearest root above the file decides; at equal depth a plain grant wins.
    auto const library_depth = deepest_holding(canonical, library);
    return library_depth >= 0 && library_depth > deepest_holding(canonical, plain);
}

std::vector<fs::path> AssetScope::allowed_roots() const
{
    std::lock_guard lock(m_mutex);
    return m_roots;
}

std::expected<fs::path, AssetRefusal> AssetScope::resolve(std::string_view requested) const
{
    if (requested.empty() || requested.front() != '/' || requested.find('\0') != std::string_view::npos)
        return std::unexpected(AssetRefusal::OutsideScope);
    fs::path path(requested);
    for (auto const& component : path) {
        if (component == "..")
            return std::unexpected(AssetRefusal::OutsideScope);
    }
    auto lexical = without_trailing_separator(path.lexically_normal());

    // Each root in its granted form and with its links resolved, so a root that is itself a link works from
    // either side.
    std::vector<fs::path> roots;
    for (auto const& root : allowed_roots()) {
        for (auto& form : forms_of(root))
            roots.push_back(std::move(form));
    }

    // A path that is not even lexically inside the scope is refused before the file system is asked, so the
    // answer tells nothing about files outside it.
    if (std::ranges::none_of(roots, [&](fs::path const& root) { return path_within(lexical, root); }))
        return std::unexpected(AssetRefusal::OutsideScope);

    std::error_code error;
    auto canonical = fs::canonical(lexical, error);
    if (error)
        return std::unexpected(AssetRefusal::NotFound);
    bool stays_inside = std::ranges::any_of(roots, [&](fs::path const& root) {
        std::error_code root_error;
        auto canonical_root = fs::canonical(root, root_error);
        return !root_error && path_within(canonical, canonical_root);
    });
    if (!stays_inside)
        return std::unexpected(AssetRefusal::OutsideScope);
    if (!fs::is_regular_file(canonical, error) || error)
        return std::unexpected(AssetRefusal::NotFound);
    return canonical;
}

}
