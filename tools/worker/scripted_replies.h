#pragma once

// Replies that tests queue for the stand-in's routes, taken in order by the next requests to one path instead
// of the route's own behaviour. A reply in JSON: {"status" (default 200); "body" (any JSON value, sent as
// JSON) or "text" (sent as it is); "content_type" (replaces the default); "headers": {name: value};
// "cut_after": N (the whole length is announced, then the connection closes after N bytes of the body)}.

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace standin {

struct ScriptedReply {
    int status { 200 };
    std::string content;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::size_t> cut_after;
};

class ScriptedReplies {
public:
    void queue(std::string const& path, std::vector<ScriptedReply> replies);
    // The next reply queued for `path`, removed from the queue.
    std::optional<ScriptedReply> take(std::string const& path);

private:
    std::mutex m_mutex;
    std::map<std::string, std::deque<ScriptedReply>> m_queued;
};

// Reads a list of replies; on a malformed list answers 422 {"detail"} on `response` and gives nothing.
std::optional<std::vector<ScriptedReply>> read_scripted_replies(nlohmann::json const& list, httplib::Response& response);

void send_scripted_reply(httplib::Response& response, ScriptedReply const& reply);

}
