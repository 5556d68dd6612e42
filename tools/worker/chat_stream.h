#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "standin_state.h"

namespace standin {

// True when a chat request asks for its answer as a stream ("stream": true).
bool asks_for_chat_stream(nlohmann::json const& body);

// Answers a chat completion as the worker's event stream: "data: {chunk}" frames of "chat.completion.chunk"
// objects with the completion's id, model and created (the role first, then the answer in pieces of about
// one word, then the finish), and "data: [DONE]". Scripted by "#standin:" words in the last message (see
// chat_stream.cpp). The stream is a hidden run under the completion's id, so tests can wait for its end:
// "done" when the client read it whole, "stopped" when the client went away, "error" when the script broke
// it.
void reply_chat_stream(httplib::Request const& request, httplib::Response& response, StandinState& state,
    nlohmann::json const& completion, nlohmann::json const& script_markers);

}
