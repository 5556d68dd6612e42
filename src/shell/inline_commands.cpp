#include "shell/inline_commands.h"

#include <filesystem>

#include "core/outside_file.h"
#include "core/text.h"
#include "state/prompt_list.h"

namespace zolta::shell {

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

}

Result<std::vector<std::string>> load_prompts_from_txt(std::string const& file_path)
{
    auto bytes = read_document_file(file_path);
    if (!bytes)
        return fail("Cannot read txt file {}: {}", file_path, bytes.error());
    auto text = lossy_utf8(*bytes);
    std::string_view content = text;
    if (content.starts_with(BYTE_ORDER_MARK))
        content.remove_prefix(BYTE_ORDER_MARK.size());
    auto prompts = helpers::parse_prompts_from_text(content);
    if (prompts.empty())
        return fail("No prompts found in txt file. Use blank lines to separate prompts.");
    return prompts;
}

Result<bool> open_folder_path(std::string_view path, FolderShower const& show_folder)
{
    // The path comes from the page as text; trimming needs valid UTF-8, and a path that is not cannot name a
    // folder the page showed anyway.
    auto text = lossy_utf8(path);
    auto trimmed = trim(text);
    if (trimmed.empty())
        return fail("Path cannot be empty");

    std::filesystem::path folder(trimmed);
    std::error_code error;
    if (std::filesystem::is_regular_file(folder, error)) {
        if (!folder.has_parent_path())
            return fail("Cannot resolve parent folder for {}", trimmed);
        folder = folder.parent_path();
    }
    if (!std::filesystem::is_directory(folder, error))
        return fail("Folder does not exist: {}", path_text(folder));

    auto canonical = std::filesystem::canonical(folder, error);
    if (error)
        return fail("Folder does not exist: {}", path_text(folder));
    if (auto shown = show_folder(canonical); !shown)
        return fail("Failed to open folder {}: {}", path_text(folder), shown.error());
    return true;
}

}
