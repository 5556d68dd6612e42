#pragma once

namespace zolta {

// What a reader of streamed data answers for each piece it is handed: go on, or end the stream here.
enum class ReadControl {
    Continue,
    Stop,
};

}
