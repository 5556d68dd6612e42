#pragma once

#include <memory>

namespace zolta::rest_api {

// The local REST server's state, registered with the shell at start-up beside the central state. The server,
// its run records and its flow jobs live here once the REST API is built; until then it holds nothing, and
// the commands that take it answer that they are not implemented yet.
class RestApiState {
public:
    static std::shared_ptr<RestApiState> create() { return std::shared_ptr<RestApiState>(new RestApiState()); }

    RestApiState(RestApiState const&) = delete;
    RestApiState& operator=(RestApiState const&) = delete;

private:
    RestApiState() = default;
};

}
