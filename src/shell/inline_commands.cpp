#include "shell/inline_commands.h"

#include <filesystem>

#include "core/document_memory.h"
#include "core/exit_stop.h"
#include "core/outside_file.h"
#include "core/text.h"
#include "json/strict_json.h"
#include "state/prompt_list.h"

namespace zolta::shell {

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
// How many prompts are written between two looks at the application's exit.
constexpr std::size_t STOP_CHECK_PROMPTS = 4096;

}

Result<std::string> load_prompts_from_txt(std::string const& file_path)
{
    // The file's text and the answer written from it are charged to the budget of documents from outside while
    // they are made.
    DocumentMemoryScope memory;
    auto text = read_document_file(file_path);
    if (!text)
        return fail("Cannot read txt file {}: {}", file_path, text.error());
    if (!is_valid_utf8(*text)) {
        if (!charge_document_memory(text->size(), text->size() <= SMALL_DOCUMENT_BYTES))
            return fail("Cannot read txt file {}: {}", file_path, NO_DOCUMENT_MEMORY);
        *text = lossy_utf8(*text);
    }
    helpers::normalize_line_ends(*text);
    std::string_view content = *text;
    if (content.starts_with(BYTE_ORDER_MARK))
        content.remove_prefix(BYTE_ORDER_MARK.size());

    // The answer takes about what the text takes.
    if (!charge_document_memory(content.size(), content.size() <= SMALL_DOCUMENT_BYTES))
        return fail("Cannot read txt file {}: {}", file_path, NO_DOCUMENT_MEMORY);
    json::JsonTextWriter answer(json::JsonStyle::Compact);
    answer.begin_array();
    std::size_t count = 0;
    bool stopped = false;
    auto const stop = exit_stop();
    helpers::for_each_prompt(content, [&](std::string_view prompt) {
        // A long list takes a while: the application's exit does not wait for it.
        if (++count % STOP_CHECK_PROMPTS == 0 && stop.stop_requested()) {
            stopped = true;
            return false;
        }
        answer.string(prompt);
        return true;
    });
    if (stopped)
        return fail(std::string(APPLICATION_STOPPING));
    if (count == 0)
        return fail("No prompts found in txt file. Use blank lines to separate prompts.");
    answer.end_array();
    return answer.take();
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
