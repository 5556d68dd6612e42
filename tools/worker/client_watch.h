#pragma once

#include <httplib.h>

namespace standin {

// Finds the socket of the connection a request came on, so that a handler that holds its answer back can
// notice its client going away before it has written anything. cpp-httplib tells a handler only the
// connection's two addresses, so the socket is looked up among the process's descriptors by them; it stays
// open while the handler runs, since the handler's thread is the one that serves the connection.
//
// NOTE: A connection that the client has reset no longer names its peer, so a client that left before the
// handler looked (a busy machine can keep the handler's thread waiting that long) is found by no socket at all:
// that, too, is a client that has gone, not a reason to wait for ever.
class ClientWatch {
public:
    explicit ClientWatch(httplib::Request const& request);

    // True once the client has closed its end of the connection, or the connection broke, or it had already
    // lost its peer when it was looked up. A watch that could not look (the descriptors could not be listed)
    // never reports the client gone.
    bool client_gone() const;

private:
    enum class Found {
        Socket,
        NoPeer,
        Unknown,
    };

    Found m_found { Found::Unknown };
    int m_socket { -1 };
};

}
