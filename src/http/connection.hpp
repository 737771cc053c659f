#pragma once
// Internal to the http module: one client connection and the steps that
// serve it (connection.cpp), the reading of request bodies
// (body_source.cpp) and the writing of answers (response_writer.cpp).

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "http/request_head.hpp"
#include "http/response.hpp"
#include "http/server_core.hpp"

namespace velmora::http {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// One client connection: its socket, the bytes received past what has been
// parsed, and the server it belongs to. Lives in its connection coroutine,
// on its I/O thread.
//
// Every wait on the client has a deadline. Rather than a timer per read or
// write (a system call each on many systems), a connection notes when its
// current wait must end, and one sweep per I/O thread, a few times a second,
// cancels the waits that are past theirs.
class ConnectionState {
public:
    using Clock = std::chrono::steady_clock;
    using IoResult = std::pair<net::error_code, std::size_t>;
    using Buffers = std::array<boost::asio::const_buffer, 2>;

    ConnectionState(Server::Impl& server, std::size_t worker, net::tcp::socket socket);
    ~ConnectionState();
    ConnectionState(const ConnectionState&) = delete;
    ConnectionState& operator=(const ConnectionState&) = delete;

    // One read or write, ended with asio::error::timed_out when nothing
    // happens within `limit`, or sooner at a stop (server.hpp): a read is
    // of the rest of a request, which has the client grace from the stop
    // on; a write is of an answer, which waits the grace at most for its
    // client to take a part (measured by what leaves the system's send
    // queue, not by the write's end), and ends with the stop's budget and a
    // grace.
    // `take_sent`: a read over before it began (its grace spent) still
    // takes what the system holds already, without waiting: a request
    // pipelined behind one that took long came before the stop, and is
    // served as such. Only for reads of what a limit bounds (a head, a
    // body in memory), so a client that keeps sending cannot hold the
    // stop that way.
    boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer into, Clock::duration limit,
                                               bool take_sent = false);
    boost::asio::awaitable<IoResult> write_some(Buffers from, Clock::duration limit);
    // Called by the sweep: end the current wait if it is past its deadline.
    void sweep(Clock::time_point now);
    // End the current wait at once (a shutdown closing idle connections).
    void cancel();
    // Has something of the next request come, read or still in the
    // system's hands? A stop serves such a connection's request, though
    // the connection looked idle.
    bool request_begun();

    // No longer closed by a shutdown or a deadline (the socket moves on to
    // a WebSocket session).
    void unregister();
    // No longer waited for by the drain (an upgraded connection).
    void uncount();

    Server::Impl& server;
    const std::size_t worker;
    net::tcp::socket socket;
    boost::beast::flat_buffer buffer;
    std::string remote_ip;
    std::uint16_t remote_port = 0;
    // Waiting for the next request, of which nothing has come: a shutdown
    // closes it at once.
    bool idle = false;

private:
    // When the current wait ends: its own deadline, or sooner at a stop.
    Clock::time_point wait_ends() const;
    // Begin a wait; false when it is over before it began.
    bool begin_wait(Clock::duration limit, bool answer);
    // At a stop, during a write: has the client taken bytes of what the
    // system still holds for it since the last look?
    void note_taken(Clock::time_point now);

    Clock::time_point deadline_ = Clock::time_point::max(); // max: no wait
    // When the current wait began or, for a write at a stop, when the
    // client was last seen taking a part of the answer (the system's send
    // queue found shorter). One write can wait for seconds while a steady
    // client reads, for the system lets it go on only once a good part of
    // its queue (megabytes on a fast line) is free.
    Clock::time_point taken_at_{};
    long unsent_ = -1; // the send queue at the last look; -1: not looked
    bool answering_ = false; // the wait is a write of an answer
    bool timed_out_ = false;
    bool registered_ = true;
    bool counted_ = true;
};

// ---- request bodies (body_source.cpp)

// The parser's error for a fault of a chunked body (request_head.hpp).
net::error_code chunk_error(ChunkFault fault);

// Judges the extensions of every chunk line, as the parser's chunk-header
// callback. The parser holds on to it by reference: it must outlive the
// parser it is given to.
struct ChunkLineCheck {
    void operator()(std::uint64_t size, boost::beast::string_view extensions, net::error_code& ec) const;
};

// Read the body of a route that takes it in memory, before its handler
// runs: up to the route's limit and one byte more (so the handler sees a
// longer body as too large), with the body deadlines. The request gets the
// bytes as its body source; a body declared longer than the limit is not
// read at all. True when the whole body was taken off the connection.
boost::asio::awaitable<bool> read_body_in_memory(ConnectionState& conn, RequestParser& parser, Request& req,
                                                 std::size_t limit);
// The body source of a route that streams its body: reading it directly
// fails at once (the handler takes the body through a BodySink).
void mark_body_streamed(Request& req);
// Pass the body, as it arrives, to the sink of the deferred answer and
// return the answer the sink makes, with the deferred edits applied.
// `done` tells whether the whole body was taken off the connection.
boost::asio::awaitable<Response> stream_body(ConnectionState& conn, RequestParser& parser, Request& req,
                                             const Response& deferred, std::size_t limit, bool& done);

// ---- answers (response_writer.cpp)

// Write the answer; false when the connection can no longer be used
// (failed, or the client took nothing for the write time-out). An answer
// whose head cannot be sent becomes a logged 500.
boost::asio::awaitable<bool> write_response(ConnectionState& conn, Response& res, bool head_request, bool keep_alive,
                                            unsigned version);
// The server's own refusal (plain text), after which the connection ends.
boost::asio::awaitable<void> write_refusal(ConnectionState& conn, const Refusal& refusal, unsigned version);
// The interim answer a client that sent "Expect: 100-continue" waits for.
boost::asio::awaitable<bool> write_continue(ConnectionState& conn);
// Close a connection whose client may still be sending (an unread body, a
// refused request): stop sending, then take and drop what still arrives for
// a short while, so the client can read the answer instead of a reset.
boost::asio::awaitable<void> lingering_close(ConnectionState& conn);

} // namespace velmora::http
