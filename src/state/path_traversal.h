#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zolta::helpers {

// Refuses a path with a parent ("..") component; only whole components count, so "a..b" passes. A path holding
// a NUL byte is refused too (core/files.h's PATH_HOLDS_NUL): the folder kept would not be the folder used.
// Answers the path unchanged otherwise.
Result<std::filesystem::path> validate_path_no_traversal(std::filesystem::path const& path);

// Refuses a path given in the request's field `field` that the system cannot take whole: "Invalid {field}:
// {PATH_HOLDS_NUL}" (a client's error, which the REST routes answer with 400 by its wording). Absent is no path.
Result<void> check_request_path(std::string_view field, std::optional<std::string> const& path);

// The same for every path an image run or a queued task names: the folder to save into and the reference
// pictures, all handed to the worker (and a task's kept in the settings), which would otherwise be told one
// path and act on another.
template<typename Request>
Result<void> check_request_paths(Request const& request)
{
    TRY(check_request_path("saveDir", request.save_dir));
    TRY(check_request_path("referenceImagePath", request.reference_image_path));
    TRY(check_request_path("referenceTitleImagePath", request.reference_title_image_path));
    TRY(check_request_path("referenceSceneImagePath", request.reference_scene_image_path));
    TRY(check_request_path("referenceStyleImagePath", request.reference_style_image_path));
    return {};
}

}
