// Request bodies, read on the connection's I/O thread: into memory before
// the handler runs, or piece by piece into the sink of a route that streams
// its body. Either way no blocking thread waits for the client; the body
// has a deadline of its own besides the time-out without progress.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <vector>

#include "http/connection.hpp"
#include "log/log.hpp"

namespace velmora::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using net::error_code;
using net::use_tuple;

namespace {

constexpr std::string_view log_target = "velmora::http::server";
// One read from the socket, and one piece handed to a sink.
constexpr std::size_t read_step = 64 * 1024;

using Clock = std::chrono::steady_clock;

// When the body as a whole must be complete, and how long one read may
// wait for its first byte.
struct BodyTimer {
    Clock::time_point deadline;
    std::chrono::milliseconds idle;
    bool take_sent = false; // ConnectionState::read_some
};

BodyError read_failure(error_code ec) {
    return BodyError{BodyError::Kind::Io, "error reading a body from connection: " + ec.message()};
}

// What the server took off the connection, for the handler to read.
class ReceivedBody final : public BodySource {
public:
    ReceivedBody(std::string bytes, std::optional<BodyError> error, bool complete)
        : bytes_(std::move(bytes)), error_(std::move(error)), complete_(complete) {}

    std::expected<std::size_t, BodyError> read_some(char* buf, std::size_t len) override {
        if (pos_ < bytes_.size()) {
            std::size_t n = std::min(len, bytes_.size() - pos_);
            std::memcpy(buf, bytes_.data() + pos_, n);
            pos_ += n;
            return n;
        }
        if (error_) return std::unexpected(*error_);
        return std::size_t{0};
    }
    bool finished() const override { return complete_ && pos_ >= bytes_.size(); }

private:
    std::string bytes_;
    std::optional<BodyError> error_;
    bool complete_;
    std::size_t pos_ = 0;
};

// A body declared longer than the route takes: refused without reading it.
class RefusedBody final : public BodySource {
public:
    std::expected<std::size_t, BodyError> read_some(char*, std::size_t) override {
        return std::unexpected(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"});
    }
    bool finished() const override { return false; }
};

// The body of a streaming route, which only its BodySink receives.
class StreamedBody final : public BodySource {
public:
    std::expected<std::size_t, BodyError> read_some(char*, std::size_t) override {
        return std::unexpected(BodyError{BodyError::Kind::Io, "this route takes its body through a body sink"});
    }
    bool finished() const override { return false; }
};

bool expects_continue(const Request& req) {
    auto expect = req.headers.get("expect");
    return req.version >= 11 && expect && iequals(*expect, "100-continue");
}

// Take the next body bytes into [out, out + room): from what was received
// already, else from the socket. Returns 0 only once the body is complete;
// on a failure (the connection, a time-out, the framing) sets `failure`.
asio::awaitable<std::size_t> next_body_bytes(ConnectionState& conn, RequestParser& parser, char* out, std::size_t room,
                                             const BodyTimer& timer, error_code& failure) {
    for (;;) {
        if (parser.is_done()) co_return 0;
        if (conn.buffer.size() > 0) {
            parser.get().body().data = out;
            parser.get().body().size = room;
            error_code ec;
            std::size_t used = parser.put(conn.buffer.data(), ec);
            conn.buffer.consume(used);
            const std::size_t got = room - parser.get().body().size;
            if (ec == bhttp::error::need_buffer) ec = {};  // `out` is full
            if (ec && parser.chunked()) {
                const auto left = conn.buffer.data();
                const std::string_view unparsed(static_cast<const char*>(left.data()), left.size());
                ChunkFault fault = ChunkFault::none;
                if (ec == bhttp::error::need_more) fault = chunk_wait_fault(unparsed, conn.server.opts.header_limit);
                else if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension)
                    fault = chunk_refusal_fault(unparsed);
                if (fault != ChunkFault::none) ec = chunk_error(fault);
            }
            if (ec && ec != bhttp::error::need_more) {
                failure = ec;
                co_return got;
            }
            if (got > 0 || parser.is_done()) co_return got;
        }
        const auto left = timer.deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            failure = asio::error::timed_out;
            co_return 0;
        }
        auto [ec, n] = co_await conn.read_some(conn.buffer.prepare(read_step),
                                               std::min<Clock::duration>(timer.idle, left), timer.take_sent);
        if (ec) {
            failure = ec;
            co_return 0;
        }
        conn.buffer.commit(n);
    }
}

} // namespace

error_code chunk_error(ChunkFault fault) {
    switch (fault) {
    case ChunkFault::none: break;
    case ChunkFault::bare_line_feed: return bhttp::error::bad_line_ending;
    case ChunkFault::control_character: return bhttp::error::bad_chunk_extension;
    case ChunkFault::too_long: return bhttp::error::bad_chunk;
    }
    return {};
}

void ChunkLineCheck::operator()(std::uint64_t, boost::beast::string_view extensions, error_code& ec) const {
    const ChunkFault fault = chunk_extensions_fault(std::string_view(extensions.data(), extensions.size()));
    if (fault != ChunkFault::none) ec = chunk_error(fault);
}

asio::awaitable<bool> read_body_in_memory(ConnectionState& conn, RequestParser& parser, Request& req,
                                          std::size_t limit) {
    if (parser.is_done()) co_return true;
    auto declared = parser.content_length();
    if (declared && *declared > limit) {
        // Too large by its own declaration: the handler refuses it (or
        // answers without it), and the connection ends after the answer.
        req.body = std::make_shared<RefusedBody>();
        co_return false;
    }
    if (expects_continue(req) && !co_await write_continue(conn)) {
        req.body = std::make_shared<ReceivedBody>(std::string(), read_failure(asio::error::broken_pipe), false);
        co_return false;
    }
    const auto& opts = conn.server.opts;
    const BodyTimer timer{Clock::now() + opts.body_deadline, opts.body_idle_timeout, limit != SIZE_MAX};
    parser.eager(true);
    // Up to one byte past the limit: enough to know the body is too long.
    const std::size_t cap = limit == SIZE_MAX ? limit : limit + 1;
    // The body stays in memory until its handler has run, which for a login
    // means until a hashing thread is free: a burst of small bodies must not
    // hold a read step each. A declared length is read into a buffer of that
    // size; only a body of unknown length (chunked) grows a step at a time,
    // and gives back what it did not fill once it is complete.
    std::string bytes;
    if (declared) bytes.reserve(static_cast<std::size_t>(*declared));
    std::optional<BodyError> failure;
    while (!parser.is_done() && bytes.size() < cap) {
        const std::size_t old = bytes.size();
        std::size_t room = std::min(read_step, cap - old);
        if (declared && *declared > old) room = std::min<std::size_t>(room, static_cast<std::size_t>(*declared - old));
        bytes.resize(old + room);
        error_code ec;
        std::size_t got = co_await next_body_bytes(conn, parser, bytes.data() + old, room, timer, ec);
        bytes.resize(old + got);
        if (ec) {
            failure = read_failure(ec);
            break;
        }
    }
    if (bytes.capacity() > 2 * bytes.size() + 1024) bytes.shrink_to_fit();
    const bool complete = parser.is_done();
    req.body = std::make_shared<ReceivedBody>(std::move(bytes), std::move(failure), complete);
    co_return complete;
}

void mark_body_streamed(Request& req) { req.body = std::make_shared<StreamedBody>(); }

asio::awaitable<Response> stream_body(ConnectionState& conn, RequestParser& parser, Request& req,
                                      const Response& deferred, std::size_t limit, bool& done) {
    BodySink& sink = *deferred.body_sink;
    auto& pool = conn.server.pool;
    const auto& spans = deferred.sink_spans;
    std::optional<BodyError> failure;

    if (!parser.is_done()) {
        if (expects_continue(req) && !co_await write_continue(conn)) failure = read_failure(asio::error::broken_pipe);
        const auto& opts = conn.server.opts;
        const BodyTimer timer{Clock::now() + opts.stream_deadline, opts.body_idle_timeout};
        parser.eager(true);
        std::vector<char> piece(read_step);
        char* const data = piece.data();
        std::uint64_t total = 0;
        while (!failure && !parser.is_done()) {
            error_code ec;
            std::size_t got = co_await next_body_bytes(conn, parser, data, read_step, timer, ec);
            bool too_large = false;
            if (total + got > limit) {
                // Everything up to the limit goes to the sink, then it hears why the rest does not.
                got = static_cast<std::size_t>(limit - std::min<std::uint64_t>(limit, total));
                too_large = true;
            }
            total += got;
            if (got > 0) {
                Flow flow = co_await run_blocking<Flow>(pool, [&sink, &spans, data, got]() {
                    log::SpanRestore restore(spans);
                    try {
                        return sink.write(std::string_view(data, got));
                    } catch (const std::exception& e) {
                        log::error(log_target, "body sink failed", {{"error", e.what()}});
                    }
                    return Flow::stop;
                });
                if (flow == Flow::stop) break;
            }
            if (too_large) failure = BodyError{BodyError::Kind::TooLarge, "length limit exceeded"};
            else if (ec) failure = read_failure(ec);
        }
    }
    done = parser.is_done();

    // Moved into the job and back: nothing but a reference in the lambda.
    Response answer = co_await run_blocking<Response>(pool, [&sink, &spans, &failure]() -> Response {
        log::SpanRestore restore(spans);
        try {
            return sink.finish(std::move(failure));
        } catch (const std::exception& e) {
            log::error(log_target, "body sink failed", {{"error", e.what()}});
        } catch (...) {
            log::error(log_target, "body sink failed", {{"error", "unknown exception"}});
        }
        return Response::text(500, "Internal Server Error");
    });
    deferred.finish_deferred(answer);
    co_return answer;
}

} // namespace velmora::http
