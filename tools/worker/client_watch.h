#pragma once

#include <httplib.h>

namespace standin {

// Finds the socket of the connection a request came on, so that a handler that holds its answer back can
// notice its client going away before it has written anything. cpp-httplib tells a handler only the
// connection's two addresses, so the socket is looked up among the process's descriptors by them; it stays
// open while the handler runs, since the handler's thread is the one that serves the connection.
class ClientWatch {
public:
    explicit ClientWatch(httplib::Request const& request);

    // True once the client has closed its end of the connection, or the connection broke. A watch that found
    // no socket never reports the client gone.
    bool client_gone() const;

private:
    int m_socket { -1 };
};

}
