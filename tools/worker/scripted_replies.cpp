/*
 * Holds canned HTTP replies in one first-in, first-out queue per path, builds them from JSON and
 * writes them to an httplib response. What read_scripted_replies returns is what queue accepts,
 * and what take returns is what send_scripted_reply sends. The queues are the only shared state,
 * and one mutex guards them; parsing and sending work on their own data without it.
 */
#include "scripted_replies.h"

#include <algorithm>
#include <memory>

#include "http_replies.h"

namespace standin {

// Appends, so a second call for the same path adds to the replies still waiting there.
void ScriptedReplies::queue(std::string const& path, std::vector<ScriptedReply> replies)
{
    std::lock_guard lock(m_mutex);
    auto& queued = m_queued[path];
    for (auto& reply : replies)
        queued.push_back(std::move(reply));
}

std::optional<ScriptedReply> ScriptedReplies::take(std::string const& path)
{
    std::lock_guard lock(m_mutex);
    auto found = m_queued.find(path);
    // A path keeps its map entry after its last reply is taken, so finding the entry is not
    // enough: front() on an empty deque is undefined.
    if (found == m_queued.end() || found->second.empty())
        return std::nullopt;
    ScriptedReply reply = std::move(found->second.front());
    found->second.pop_front();
    return reply;
}

std::optional<std::vector<ScriptedReply>> read_scripted_replies(nlohmann::json const& list, httplib::Response& response)
{
    if (!list.is_array()) {
        reply_json(response, 422, { { "detail", "Field `replies` must be a list" } });
        return std::nullopt;
    }
    std::vector<ScriptedReply> replies;
    for (auto const& entry : list) {
        if (!entry.is_object()) {
            reply_json(response, 422, { { "detail", "Each reply must be an object" } });
            return std::nullopt;
        }
        ScriptedReply reply;
        reply.status = entry.value("status", 200);
        if (auto text = entry.find("text"); text != entry.end() && text->is_string()) {
            reply.content = text->get<std::string>();
            reply.content_type = "text/plain; charset=utf-8";
        } else {
            reply.content = json_text(entry.value("body", nlohmann::json::object()));
            reply.content_type = "application/json";
        }
        // Runs after the choice between text and body so that an explicit type overrides either
        // default.
        if (auto type = entry.find("content_type"); type != entry.end() && type->is_string())
            reply.content_type = type->get<std::string>();
        if (auto headers = entry.find("headers"); headers != entry.end() && headers->is_object()) {
            for (auto const& [name, value] : headers->items()) {
                if (value.is_string())
                    reply.headers.emplace_back(name, value.get<std::string>());
            }
        }
        // A negative or fractional number is ignored and the whole body is sent; 0 is accepted and
        // cuts before the first byte.
        if (auto cut = entry.find("cut_after"); cut != entry.end() && cut->is_number_unsigned())
            reply.cut_after = cut->get<std::size_t>();
        replies.push_back(std::move(reply));
    }
    return replies;
}

void send_scripted_reply(httplib::Response& response, ScriptedReply const& reply)
{
    response.status = reply.status;
    for (auto const& [name, value] : reply.headers)
        response.set_header(name, value);
    if (!reply.cut_after) {
        response.set_content(reply.content, reply.content_type.c_str());
        return;
    }
    // The whole length is announced, then the connection closes early: the client sees a reply whose body
    // cannot be read.
    auto const content = std::make_shared<std::string>(reply.content);
    std::size_t const cut = std::min(*reply.cut_after, content->size());
    // httplib calls the provider after this function has returned, so the lambda shares ownership
    // of the body instead of referring to `reply`. With a 10-byte body and a cut of 4, the call at
    // offset 0 writes 4 bytes, and returning false then aborts the transfer.
    response.set_content_provider(content->size(), reply.content_type.c_str(),
        [content, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset < cut)
                sink.write(content->data() + offset, cut - offset);
            return false;
        });
}

}
