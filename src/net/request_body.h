#pragma once

// The server's inside (not for use outside src/net): the body of a request as a session reads it, a Beast body
// type. Unlike Beast's string body, it never sets memory aside for the length a head announces: the bytes go into
// memory that the session has made room for beforehand, counted against the server's memory for bodies, or into
// a spool file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>

#include "net/spool_file.h"

namespace zolta::net::detail {

struct RequestBody {
    struct value_type {
        std::string memory;
        // Set when the body goes to a file: every byte from then on is written there, none kept in memory.
        std::shared_ptr<SpoolFile> file;
        // The body's bytes so far, wherever they went.
        std::uint64_t received { 0 };
        // Why a write to the file failed.
        std::optional<std::string> write_error;
    };

    class reader {
    public:
        template<bool IsRequest, class Fields>
        reader(boost::beast::http::header<IsRequest, Fields>&, value_type& body)
            : m_body(body)
        {
        }

        void init(boost::optional<std::uint64_t> const&, boost::system::error_code& error) { error = {}; }

        template<class ConstBufferSequence>
        std::size_t put(ConstBufferSequence const& buffers, boost::system::error_code& error)
        {
            error = {};
            std::size_t taken = 0;
            for (auto const buffer : boost::beast::buffers_range_ref(buffers)) {
                std::string_view const bytes(static_cast<char const*>(buffer.data()), buffer.size());
                if (m_body.file) {
                    if (auto written = m_body.file->append(bytes); !written) {
                        m_body.write_error = written.error();
                        error = boost::system::errc::make_error_code(boost::system::errc::io_error);
                        break;
                    }
                } else {
                    // NOTE: Within the capacity the session reserved, so the string never grows by itself.
                    m_body.memory.append(bytes);
                }
                taken += bytes.size();
            }
            m_body.received += taken;
            return taken;
        }

        void finish(boost::system::error_code& error) { error = {}; }

    private:
        value_type& m_body;
    };
};

}
