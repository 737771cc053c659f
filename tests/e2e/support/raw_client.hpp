#pragma once
// A loopback TCP client for the tests that need control over every byte and
// every moment: malformed requests, bodies sent in pieces, slow readers,
// connections dropped half-way. Every wait has a time-out, so a server that
// never answers fails the test instead of hanging it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/server.hpp"

namespace e2e {

class RawClient {
public:
    // A small receive buffer (set before connecting, so the window is small
    // from the start) lets a slow reader really hold the server back.
    explicit RawClient(std::uint16_t port, int receive_buffer = 0);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // False when the server has closed or reset the connection, or has not
    // taken the bytes within the time-out.
    bool write(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // One complete response (headers and body by its framing). Nothing when
    // the connection ends first or the time-out passes.
    std::optional<HttpResponse> read_response(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                              bool head_request = false);

    // Up to max bytes of the raw stream, waiting at most timeout for the
    // first of them; empty at the end of the stream or after the time-out.
    std::string read_some(std::size_t max, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // True when the server closes (or resets) the connection within the
    // time-out; bytes that arrive meanwhile are kept for later reads.
    bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Ends what the client sends, as `nc -N` does at the end of its input;
    // the client still reads.
    void shutdown_send();

    // Closes the connection at once, with a reset rather than a clean end.
    void abort();

private:
    // Appends what arrives within the time-out; false on time-out, end of
    // stream or error (eof_ tells which).
    bool fill(std::chrono::milliseconds timeout);

    int fd_ = -1;
    std::string pending_;
    bool eof_ = false;
};

// The bytes of an HTTP/1.1 request with "Host: 127.0.0.1", the given
// headers and the body as it is (no framing header is added).
std::string raw_request(std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body = {});

// A POST of the JSON body to the target with the bearer token, framed by
// its Content-Length.
std::string raw_json_post(std::string_view target, const std::string& token, std::string_view body);

// Whether a TCP connection to the loopback port is accepted.
bool can_connect(std::uint16_t port);

} // namespace e2e
