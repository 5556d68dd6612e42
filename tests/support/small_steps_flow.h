#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zolta::test {

// The text of a flow of `steps` small steps, each some 250 bytes of text in several members, the way a long
// recorded flow has them: its values take several times its text. The step `returning_step` (the last when it is
// past them) returns, so that a run that walks the steps ends there.
inline std::string small_steps_flow(std::string_view id, std::size_t steps, std::size_t returning_step = SIZE_MAX)
{
    std::string text = fmt::format(R"({{"id":"{}","title":"Many small steps","nodes":[)", id);
    text.reserve(steps * 260 + 64);
    for (std::size_t index = 0; index < steps; ++index) {
        bool const last = index + 1 == steps || index == returning_step;
        text += fmt::format(R"({}{{"id":"step-{:06}","type":"{}","label":"Click result {} of the search results list","params":{{)"
                            R"("selector":"#results > li:nth-child({}) a.title","timeout_ms":5000,"wait_after_ms":250}},)"
                            R"("next":"step-{:06}","on_error":"step-failed","note":"recorded"}})",
            index ? "," : "", index, last ? "return" : "click", index, index % 100, index + 1);
    }
    return text + "]}";
}

}
