#pragma once

// The REST API's short list of its endpoints, carried in the server's information record (/api/docs.json and
// the IPC commands that report the REST API's state).

#include <vector>

#include "state/rest_records.h"

namespace zolta::helpers {

// A fresh list of the documented endpoints, in the order clients show them. Built from constants alone, so
// any thread may call it at any time and every call returns an equal list.
std::vector<RestApiEndpointDoc> rest_api_endpoint_docs();

}
