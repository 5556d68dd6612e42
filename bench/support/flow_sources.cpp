/*
 * Builds flow JSON of a chosen size and writes it to disk, either as a user flow or as a set of
 * import files deleted with their owner.
 */
#include "support/flow_sources.h"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

namespace zolta::bench {

std::string long_text_flow(std::string const& id, std::size_t bytes)
{
    std::string text = fmt::format(R"({{"id":"{}","title":"Long texts","nodes":[)", id);
    for (int index = 0; text.size() + 128 < bytes; ++index) {
        auto const head = fmt::format(R"({}{{"id":"n{}","type":"type","params":{{"text":")", index ? "," : "", index);
        // The loop condition leaves more than 128 bytes, enough for the head and the 64 held back,
        // so the unsigned subtraction stays above zero. For 1000 bytes a single node fills the
        // text to 939, and the closing "]}" makes 941.
        auto const filler = std::min<std::size_t>(bytes - text.size() - head.size() - 64, 64 * 1024);
        text += head + std::string(filler, 'x') + "\"}}";
    }
    return text + "]}";
}

void write_user_flow(AppSession& app, std::string const& id, std::string const& text)
{
    std::filesystem::create_directories(app.data_dir() / "flows");
    std::ofstream(app.data_dir() / "flows" / (id + ".json"), std::ios::binary) << text;
}

ImportSources::ImportSources(AppSession& app, std::string_view prefix, int count, std::size_t bytes)
{
    for (int index = 0; index < count; ++index) {
        auto const id = fmt::format("{}-{}", prefix, index);
        paths.push_back(app.data_dir().parent_path().parent_path() / (id + ".json"));
        std::ofstream(paths.back(), std::ios::binary) << long_text_flow(id, bytes);
    }
}

ImportSources::~ImportSources()
{
    // With an error code, remove does not throw out of the destructor.
    std::error_code ignored;
    for (auto const& path : paths)
        std::filesystem::remove(path, ignored);
}

}
