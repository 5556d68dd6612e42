#include "shell/inline_commands.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stop_token>

#include "core/document_memory.h"
#include "core/exit_stop.h"
#include "core/outside_file.h"
#include "core/text.h"
#include "json/strict_json.h"
#include "state/prompt_list.h"

namespace zolta::shell {

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
// How many prompts are written between two looks at the application's exit, and how much text is checked.
constexpr std::size_t STOP_CHECK_PROMPTS = 4096;
constexpr std::size_t STOP_CHECK_BYTES = 1024 * 1024;

// Whether `text` is UTF-8, looked through a piece at a time; nothing when `stop` came first.
std::optional<bool> is_valid_utf8_unless_stopped(std::string_view text, std::stop_token const& stop)
{
    for (std::size_t at = 0; at < text.size();) {
        if (stop.stop_requested())
            return std::nullopt;
        std::size_t end = std::min(text.size(), at + STOP_CHECK_BYTES);
        // A piece ends where a character starts, so that none is cut in two (a sequence is four bytes at most).
        for (int back = 0; back < 3 && end < text.size() && end > at + 1
             && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
             ++back)
            --end;
        if (!is_valid_utf8(text.substr(at, end - at)))
            return false;
        at = end;
    }
    return true;
}

}

Result<std::string> load_prompts_from_txt(std::string const& file_path)
{
    // The file's text and the answer written from it are charged to the budget of documents from outside while
    // they are made.
    DocumentMemoryScope memory;
    auto text = read_document_file(file_path);
    if (!text)
        return fail("Cannot read txt file {}: {}", file_path, text.error());
    // A long list takes a while: the application's exit does not wait for it.
    auto const stop = exit_stop();
    auto const valid = is_valid_utf8_unless_stopped(*text, stop);
    if (!valid)
        return fail(std::string(APPLICATION_STOPPING));
    if (!*valid) {
        if (auto const room = charge_document_memory(text->size()); !granted(room))
            return fail("Cannot read txt file {}: {}", file_path, room_refusal(room));
        *text = lossy_utf8(*text);
    }
    if (!helpers::normalize_line_ends(*text, stop))
        return fail(std::string(APPLICATION_STOPPING));
    std::string_view content = *text;
    if (content.starts_with(BYTE_ORDER_MARK))
        content.remove_prefix(BYTE_ORDER_MARK.size());

    // The answer takes about what the text takes.
    if (auto const room = charge_document_memory(content.size()); !granted(room))
        return fail("Cannot read txt file {}: {}", file_path, room_refusal(room));
    json::JsonTextWriter answer(json::JsonStyle::Compact);
    answer.begin_array();
    std::size_t count = 0;
    bool stopped = false;
    helpers::for_each_prompt(content, [&](std::string_view prompt) {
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
