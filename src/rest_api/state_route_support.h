#pragma once

// What the REST routes over the central state share: reading a request body into a record the way the server
// framework extracts one (its plain rejections included), and the target through which a change made over REST
// reaches the web UI as the queue's events.

#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/record.h"
#include "net/http_server.h"
#include "queue/queue_events.h"
#include "rest_api/flow_run_support.h"
#include "rest_api/rest_context.h"

namespace zolta::rest_api {

// The plain rejection of a body whose members do not fit the record the route reads.
net::HttpResponse body_record_rejection(std::string_view reason);

// A JSON object body read into the record: 415 without the JSON content type, 400 when it does not parse, 422
// when it is no object, repeats a key or does not fit the record.
template<json::JsonRecord Record>
std::expected<Record, net::HttpResponse> read_record_body(net::HttpRequest const& request)
{
    auto body = read_json_object_body(request);
    if (!body)
        return std::unexpected(std::move(body).error());
    auto record = json::read_record<Record>(*body);
    if (!record)
        return std::unexpected(body_record_rejection(record.error()));
    return std::move(*record);
}

// A JSON body of any kind: 415 without the JSON content type, 400 when it does not parse. A key given twice in
// an object keeps its later value, as for every generic document.
std::expected<nlohmann::json, net::HttpResponse> read_json_value_body(net::HttpRequest const& request);
// The same in the order-keeping form, for a document whose members are kept as the client wrote them (a flow).
std::expected<nlohmann::ordered_json, net::HttpResponse> read_ordered_json_value_body(net::HttpRequest const& request);

// The queue's events for the web UI, sent through the context's emitter (dropped when it has none).
QueueEventTarget queue_event_target(RestContext const& context);

}
