#pragma once

namespace zolta {

// What a reader of streamed data answers for each piece it is handed.
enum class ReadControl {
    // Hand me the next piece.
    Continue,
    // End the stream here: the transfer is broken off and the call fails as cancelled.
    Stop,
    // I have all I want (the stream's last event has come): nothing more is handed over, and the call answers
    // the reply as read. A transfer whose end is still on its way may finish by itself for a moment, so that
    // its connection can serve the next call; one that goes on sending or stays open past that is broken off.
    Done,
    // Only a handler of lines that a reader on an event loop hands out answers this (net/ndjson_reader.h): the line
    // needs room that is not free at once, and the handler changed nothing for it; hand it out again where the
    // reading may wait.
    Later,
};

}
