#pragma once

// Helpers shared by the record tests: golden files under tests/fixtures/records and table checks of refusals.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/files.h"
#include "json/record.h"

namespace record_tests {

// The expected text of a golden file. Writers end without a newline; one left by an editor is ignored.
inline std::string golden(std::string_view name)
{
    auto text = zolta::read_file(std::string(ZOLTA_SOURCE_DIR) + "/tests/fixtures/records/" + std::string(name));
    EXPECT_TRUE(text) << name << ": " << (text ? "" : text.error());
    if (!text)
        return {};
    if (text->ends_with('\n'))
        text->pop_back();
    return *text;
}

struct Refusal {
    std::string text;
    std::string error;
};

// Every text is refused by the reader of T with exactly its error.
template<typename T, std::size_t Count>
void expect_refusals(Refusal const (&cases)[Count])
{
    for (auto const& entry : cases) {
        auto record = zolta::json::parse_record<T>(entry.text);
        if (record) {
            ADD_FAILURE() << "accepted: " << entry.text;
            continue;
        }
        EXPECT_EQ(record.error(), entry.error) << entry.text;
    }
}

}
