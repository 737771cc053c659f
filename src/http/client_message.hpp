#pragma once
// The byte-level half of the outgoing HTTP client: the URL it accepts, the
// request head it writes and the parser of the answers it reads. Nothing
// here touches a socket, so every piece can be tested (and fuzzed) on plain
// bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace velmora::http {

// An absolute http or https URL as the client will use it.
struct ClientUrl {
    bool tls = false;
    std::string host;      // lower-cased name or IP literal (IPv6 without brackets)
    bool host_is_ip = false;
    std::uint16_t port = 0;
    std::string target;    // path and query as sent, at least "/"

    // The Host header: the host (IPv6 in brackets) and the port unless it is
    // the scheme's default.
    std::string authority() const;
};

// Only http and https, a host, an optional port from 1 to 65535; no user
// name or password; only visible ASCII (a control byte, a blank or a
// non-ASCII byte could not be written into the request line unchanged). A
// fragment is dropped. The error text names what is wrong, never the URL.
std::expected<ClientUrl, std::string> parse_client_url(std::string_view url);

// A header value the client writes as it is: TAB, blank and visible ASCII
// only, so nothing can end the field early or start another.
bool is_sendable_header_value(std::string_view value) noexcept;

// A header name: one or more token characters.
bool is_header_name(std::string_view name) noexcept;

// The request head of a POST with a body of `content_length` bytes:
// request line, Host, the given fields in order, Content-Length, blank
// line. The caller has checked every name and value.
std::string post_request_head(const ClientUrl& url, const Headers& fields, std::size_t content_length);

struct ClientResponse {
    unsigned status = 0;
    Headers headers;
    std::string body;
    // An error answer's body was longer than its cap; `body` holds the first
    // cap bytes and the rest was not read.
    bool body_truncated = false;
};

struct ResponseLimits {
    std::size_t head = 64 * 1024;                // status line plus fields
    std::size_t fields = 100;                    // number of header fields
    std::size_t success_body = 8 * 1024 * 1024;  // 2xx: more is an error
    std::size_t error_body = 1024 * 1024;        // other codes: more is cut off
};

// Parses one answer from bytes as they arrive. Interim 1xx answers are
// skipped. The body's framing follows the message standard: none for 204 and
// 304, chunked when the last transfer coding is chunked, Content-Length, or
// else everything up to the end of the connection.
class ResponseParser {
public:
    explicit ResponseParser(ResponseLimits limits = {});

    // Takes bytes and gives how many it used (fewer than offered only once
    // the answer is complete); an error text when the bytes are no valid
    // answer or exceed a limit.
    std::expected<std::size_t, std::string> feed(std::string_view bytes);
    // The connection ended: completes a body that runs to the end of the
    // connection, otherwise an error unless the answer is already complete.
    std::expected<void, std::string> finish();

    bool done() const noexcept { return state_ == State::Done; }
    // The answer is complete and the connection may carry another request.
    bool reusable() const noexcept { return done() && keep_alive_; }
    // The answer once done().
    ClientResponse take() { return std::move(response_); }

private:
    enum class State { Head, Body, ChunkSize, ChunkData, ChunkDataEnd, Trailer, ToEof, Done };

    std::expected<bool, std::string> parse_head();
    std::expected<void, std::string> begin_body();
    // Adds body bytes; gives how many were taken (fewer once an error
    // answer reaches its cap).
    std::expected<std::size_t, std::string> append_body(std::string_view bytes);
    std::expected<std::size_t, std::string> take_line(std::string_view bytes, std::string& line, std::size_t limit);

    ResponseLimits limits_;
    State state_ = State::Head;
    std::string head_;          // head bytes gathered so far
    std::string line_;          // a chunk-size or trailer line in progress
    std::size_t trailer_bytes_ = 0;
    std::uint64_t remaining_ = 0;   // bytes left of the body or of the chunk
    std::size_t body_cap_ = 0;
    bool success_ = false;
    bool keep_alive_ = false;
    ClientResponse response_;
};

// One whole answer from a byte buffer, as if the connection ended after it.
std::expected<ClientResponse, std::string> parse_response(std::string_view bytes, ResponseLimits limits = {});

} // namespace velmora::http
