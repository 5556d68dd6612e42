// The server-sent-event framing of streamed flow runs: the worker's reply bytes go through the line reader and
// the stream producer exactly as the REST route sends them. Properties: every frame is one or more whole
// messages "data: {payload}\n\n" whose payload holds no line break (a line break would let the worker's text
// forge messages of its own) and is either JSON or "[DONE]"; a finished run ends with "[DONE]" and produces
// nothing after it; a text delta is sent as the content of a chunk, never lost or split.

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "json/strict_json.h"
#include "net/ndjson_reader.h"
#include "rest_api/stream_producer.h"

using namespace zolta;

namespace {

// The payloads of the messages of one frame.
std::vector<std::string> frame_payloads(std::string_view frame)
{
    std::vector<std::string> payloads;
    constexpr std::string_view PREFIX = "data: ";
    while (!frame.empty()) {
        FUZZ_CHECK_MSG(frame.starts_with(PREFIX), frame);
        auto const end = frame.find("\n\n");
        FUZZ_CHECK_MSG(end != std::string_view::npos, frame);
        auto const payload = frame.substr(PREFIX.size(), end - PREFIX.size());
        FUZZ_CHECK_MSG(payload.find_first_of("\r\n") == std::string_view::npos, frame);
        payloads.emplace_back(payload);
        frame.remove_prefix(end + 2);
    }
    FUZZ_CHECK(!payloads.empty());
    return payloads;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    fuzz::InputReader input(fuzz::as_text(data, size));
    std::string const format = input.byte() % 2 ? "json" : "text";
    auto const stream = input.rest();

    rest_api::StreamProducer producer("stream_flow_1700000000000", format);
    NdjsonLineReader reader;
    bool finished = false;
    std::string sent_text;
    std::string delta_text;
    std::optional<std::string> last_payload;
    reader.feed(stream, [&](std::string_view line) {
        FUZZ_CHECK(!finished);
        if (auto event = json::parse_json(line, json::DuplicateKeys::LastWins); event && event->is_object()
            && event->value("type", nlohmann::json()) == "text_delta") {
            if (auto delta = event->find("delta"); delta != event->end() && delta->is_string())
                delta_text += delta->get<std::string>();
        }
        auto step = producer.handle_line(line);
        if (step.frame) {
            for (auto const& payload : frame_payloads(*step.frame)) {
                FUZZ_CHECK(last_payload != "[DONE]");
                last_payload = payload;
                if (payload == "[DONE]")
                    continue;
                auto message = json::parse_json_strict(payload);
                FUZZ_CHECK_MSG(message && message->is_object(), payload);
                auto const choices = message->find("choices");
                if (choices == message->end())
                    continue;
                auto const& delta = (*choices)[0]["delta"];
                if (auto content = delta.find("content"); content != delta.end())
                    sent_text += content->get<std::string>();
                else
                    FUZZ_CHECK(delta.empty());
            }
        }
        FUZZ_CHECK(!step.finished || step.frame);
        finished = step.finished;
        return finished ? ReadControl::Stop : ReadControl::Continue;
    });
    if (finished)
        FUZZ_CHECK(last_payload == "[DONE]");
    else
        FUZZ_CHECK(last_payload != "[DONE]");
    FUZZ_CHECK(sent_text == delta_text);
    return 0;
}
