#pragma once

// The property every record reader of a file shares with its writer: what the reader accepts, the writer writes
// as text that the reader accepts again, giving the same record and, written once more, the same text. A reader
// that keeps something the writer cannot express (or a writer that loses it) breaks the next start-up's read
// of the application's own file.

#include <string>

#include "core/result.h"
#include "fuzz_support.h"

namespace zolta::fuzz {

template<typename Record, typename Read, typename Write>
void check_round_trip(Record const& record, Read&& read, Write&& write)
{
    std::string const text = write(record);
    auto reread = read(text);
    FUZZ_CHECK_MSG(reread.has_value(), reread.has_value() ? text : reread.error() + "\n" + text);
    FUZZ_CHECK_MSG(*reread == record, text);
    FUZZ_CHECK_MSG(write(*reread) == text, text);
}

}
