/*
 * Checks names by length first, then byte by byte.
 */
#include "store/store_names.h"

namespace zolta::store {

namespace {

// Uses fixed ASCII ranges because isalnum depends on the locale and is undefined for negative char
// values.
bool is_ascii_alphanumeric(char character)
{
    return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z')
        || (character >= '0' && character <= '9');
}

}

bool is_valid_slug(std::string_view slug)
{
    // The empty test must come first, since front() on an empty view is undefined. "-a" is refused
    // here, while "a-" passes.
    if (slug.empty() || slug.size() > 64 || !is_ascii_alphanumeric(slug.front()))
        return false;
    for (char character : slug) {
        if (!is_ascii_alphanumeric(character) && character != '_' && character != '-')
            return false;
    }
    return true;
}

bool is_valid_version(std::string_view version)
{
    if (version.empty() || version.size() > 32)
        return false;
    for (char character : version) {
        if (!is_ascii_alphanumeric(character) && character != '+' && character != '-' && character != '.'
            && character != '_')
            return false;
    }
    return true;
}

}
