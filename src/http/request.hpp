#pragma once
// One HTTP request as a handler sees it. The head is parsed and complete.
// The server has read the body into memory before the handler runs (up to
// the route's body limit and one byte more, so a longer body is noticed), so
// read_some() and read_body() never wait for the client. Reading stops at the
// request's body limit, which the route group sets. Routes with large uploads
// stream their body instead: their handler answers with a BodySink
// (response.hpp) that takes the body piece by piece as it arrives.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.hpp"

namespace velmora::http {

struct BodyError {
    enum class Kind { TooLarge, Io };
    Kind kind;
    std::string message;   // "length limit exceeded" for TooLarge
};

// Where the body bytes come from: what the server read, or bytes a test
// supplies. read_some returns 0 at the end and never blocks.
class BodySource {
public:
    virtual ~BodySource() = default;
    [[nodiscard]] virtual std::expected<std::size_t, BodyError> read_some(char* buf, std::size_t len) = 0;
    // True once every byte of the body has been taken from the connection.
    virtual bool finished() const = 0;
};

// A body source over bytes held in memory.
class BufferedBody final : public BodySource {
public:
    explicit BufferedBody(std::string bytes) : bytes_(std::move(bytes)) {}
    [[nodiscard]] std::expected<std::size_t, BodyError> read_some(char* buf, std::size_t len) override;
    bool finished() const override { return pos_ >= bytes_.size(); }

private:
    std::string bytes_;
    std::size_t pos_ = 0;
};

struct Response;

// Used when no route group sets a limit.
inline constexpr std::size_t default_body_limit = 2 * 1024 * 1024;

struct Request {
    std::string method;        // as sent, e.g. "GET"
    std::string target;        // the raw request target, e.g. "/api/x?y=1"
    std::string path;          // path of the target, below a nesting prefix if any
    std::string original_path; // path of the target as received
    std::string query;         // raw query without "?", empty when absent
    unsigned version = 11;     // 10 or 11
    Headers headers;
    std::string remote_ip;     // peer address as text, e.g. "127.0.0.1" or "::1"
    std::uint16_t remote_port = 0;
    // Percent-decoded path parameters of the matched route, in path order.
    std::vector<std::pair<std::string, std::string>> params;
    std::optional<std::size_t> body_limit;
    std::shared_ptr<BodySource> body;  // null: no body
    // Set when the request is refused, not handled (Router::refuse): its
    // route's layers run as for any request, and this answer stands where
    // the handler would answer.
    const std::function<Response()>* stand_in = nullptr;

    std::optional<std::string_view> param(std::string_view name) const;
    std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
    std::size_t effective_body_limit() const { return body_limit.value_or(default_body_limit); }

    // Read up to len body bytes; 0 at the end of the body. Counts against the
    // body limit: a body longer than the limit fails with TooLarge.
    [[nodiscard]] std::expected<std::size_t, BodyError> read_some(char* buf, std::size_t len);
    // Read the whole body (at most the body limit) into memory.
    [[nodiscard]] std::expected<std::string, BodyError> read_body();

private:
    std::size_t body_read_ = 0;
};

// Build a request for tests and internal use: splits the target into path
// and query.
Request make_request(std::string method, std::string target, Headers headers = {}, std::string body = {});

} // namespace velmora::http
