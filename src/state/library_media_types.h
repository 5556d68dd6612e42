#pragma once

// The file kinds of the media library: which files the library lists, under which media type, and which files
// the application agrees to open with their default program. The two tables differ on purpose: web pages and
// vector images are listed but never opened (they can run script in a browser), audio is opened but not listed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zolta {

// The extension after the last full stop of the file name, ASCII lower-cased: "" for a name ending in a full
// stop; nothing for a name without one (a leading full stop does not count) or with an extension that is
// not valid UTF-8.
std::optional<std::string> lowered_extension(std::filesystem::path const& path);

// "jpg", "png", "gif" or "webp": the picture format whose signature leads `content` (uploads and store covers
// are kept only as one of these); nothing for anything else and for content shorter than 12 bytes.
std::optional<std::string_view> sniff_image_ext(std::string_view content);

// True for the document, image, audio and video extensions (lower-cased) that open_output_file opens.
bool is_openable_document_extension(std::string_view lowered);

namespace helpers {

// "image", "video" or "file" for the extensions the library lists; nothing for every other file.
std::optional<std::string_view> classify_media(std::filesystem::path const& path);

}

}
