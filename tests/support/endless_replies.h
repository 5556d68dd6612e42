/*
 * Listens on a free loopback port and serves connections on background threads, so a test can
 * point a client at url() as soon as the constructor returns. One thread accepts and hands each
 * connection to a thread of its own, which reads one request head and then sends until a send
 * fails or a stop is requested. Destruction ends the accept loop, which in turn stops and joins
 * the reply threads.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/unique_fd.h"

// A server that answers every request with 200 and a JSON body that never ends, until the client goes: as fast as
// the client takes it, or dripping a few bytes at a time.
class EndlessReplies {
public:
    enum class Pace {
        AsFastAsTaken,
        Dripping,
    };

    explicit EndlessReplies(Pace pace = Pace::AsFastAsTaken)
        : m_pace(pace)
    {
        m_listener = zolta::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_listener.get(), 64), 0);
        // The zeroed address asked for port 0, so the system chose a free one; it is read back
        // here for url().
        socklen_t length = sizeof address;
        ::getsockname(m_listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_accepting = std::jthread([this](std::stop_token stop) { accept_all(stop); });
    }

    ~EndlessReplies()
    {
        // The stop request alone would not wake a thread blocked in accept4; shutting the listener
        // down makes that call fail, and the loop returns.
        m_accepting.request_stop();
        ::shutdown(m_listener.get(), SHUT_RDWR);
    }

    std::string url() const { return fmt::format("http://127.0.0.1:{}", m_port); }

private:
    void accept_all(std::stop_token const& stop)
    {
        // Leaving this function by either path destroys the vector, which requests stop on each
        // reply thread and joins it.
        std::vector<std::jthread> replies;
        while (!stop.stop_requested()) {
            zolta::UniqueFd client(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client.is_open())
                return;
            replies.emplace_back(
                [client = std::move(client), pace = m_pace](std::stop_token stop) { reply(client.get(), pace, stop); });
        }
    }

    static void reply(int client, Pace pace, std::stop_token const& stop)
    {
        // The request is read up to its head's end; what follows is not looked at.
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            auto const received = ::recv(client, buffer, sizeof buffer, 0);
            if (received <= 0)
                return;
            request.append(buffer, static_cast<std::size_t>(received));
        }
        // With no Content-Length, the body lasts until the connection closes; the opening bracket
        // goes out once, with the head.
        std::string piece = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n[";
        // Dripping sends 2 bytes every 50 ms; the fast pace sends 32 * 1024 * 2 = 65536 bytes a
        // call.
        std::string const zeros = [pace] {
            std::string text;
            for (int index = 0; index < (pace == Pace::Dripping ? 1 : 32 * 1024); ++index)
                text += "0,";
            return text;
        }();
        while (!stop.stop_requested()) {
            // MSG_NOSIGNAL turns a departed client into an error return instead of a SIGPIPE that
            // would end the test process.
            if (::send(client, piece.data(), piece.size(), MSG_NOSIGNAL) < 0)
                return;
            piece = zeros;
            if (pace == Pace::Dripping)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    Pace m_pace;
    zolta::UniqueFd m_listener;
    std::uint16_t m_port { 0 };
    // Declared last so that it is destroyed, and thereby joined, before the listener it uses is
    // closed.
    std::jthread m_accepting;
};

