#pragma once
// How the outgoing HTTP client reads an answer. Beast's response parser does
// the framing (status line, fields, Content-Length, chunked with trailers, or
// everything up to the end of the connection); this layer adds what the
// client asks beyond it: interim 1xx answers skipped, the head and field-count
// limits, the two body caps, and whether the connection may carry another
// request. It works on plain bytes, so the client feeds it from its socket
// and the tests and the fuzz target from buffers.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace velmora::http {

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

// Reads one answer from bytes as they arrive. No body for 204 and 304; a
// line of the head may end in a bare LF and the status line may lack its
// reason phrase; a folded field line is refused; an answer with both
// Transfer-Encoding and Content-Length is read by its transfer coding and
// ends the connection.
class ResponseReader {
public:
    explicit ResponseReader(ResponseLimits limits = {});
    ~ResponseReader();
    ResponseReader(ResponseReader&&) noexcept;
    ResponseReader& operator=(ResponseReader&&) noexcept;

    // Takes bytes and gives how many it used (fewer than offered only once
    // the answer is complete); an error text when the bytes are no valid
    // answer or exceed a limit.
    [[nodiscard]] std::expected<std::size_t, std::string> feed(std::string_view bytes);
    // The connection ended: completes a body that runs to the end of the
    // connection, otherwise an error unless the answer is already complete.
    [[nodiscard]] std::expected<void, std::string> finish();

    bool done() const noexcept { return state_ == State::Done; }
    // The answer is complete and the connection may carry another request.
    bool reusable() const noexcept { return done() && keep_alive_; }
    // The answer once done().
    ClientResponse take() { return std::move(response_); }

private:
    enum class State { Head, Body, Done };
    struct Parser;

    [[nodiscard]] std::expected<void, std::string> start(std::string_view head);
    [[nodiscard]] std::expected<std::size_t, std::string> read_body(std::string_view bytes);

    ResponseLimits limits_;
    State state_ = State::Head;
    std::string head_;      // head bytes gathered so far
    std::string pending_;   // bytes of the body's framing the parser waits to complete
    std::unique_ptr<Parser> parser_;
    std::size_t body_cap_ = 0;
    bool success_ = false;
    bool keep_alive_ = false;
    ClientResponse response_;
};

// One whole answer from a byte buffer, as if the connection ended after it.
[[nodiscard]] std::expected<ClientResponse, std::string> parse_response(std::string_view bytes,
                                                                        ResponseLimits limits = {});

} // namespace velmora::http
