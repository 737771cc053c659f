// One client connection, as its protocol goes: read a request head, check
// its framing, read its body, handle it, write the answer, and again, until
// the client or the server ends the connection.

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/error.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>

#include "http/connection.hpp"
#include "http/websocket_accept.hpp"
#include "log/log.hpp"
#include "util/job.hpp"

namespace velmora::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using net::error_code;
using net::tcp;
using net::use_tuple;

namespace {

constexpr std::string_view log_target = "velmora::http::server";
// How often each I/O thread looks for waits past their deadline: a wait
// ends at most this long after its deadline.
constexpr auto sweep_interval = std::chrono::milliseconds(250);

// How the exchange of one request ended, and so what becomes of the
// connection.
enum class Next {
    KeepAlive,  // ready for the next request
    Close,      // close at once
    Linger,     // the client may still be sending: drain briefly, then close
    Upgraded,   // the socket belongs to a WebSocket session now
};

enum class HeadRead { Complete, TooLarge, Closed };

// Wait until the request head is complete (or too large); the time-out
// also ends idle keep-alive connections.
asio::awaitable<HeadRead> receive_head(ConnectionState& conn) {
    const std::size_t limit = conn.server.opts.header_limit;
    const auto give_up = ConnectionState::Clock::now() + conn.server.opts.head_timeout;
    HeadRead result = HeadRead::Complete;
    for (;;) {
        // A head begun is a request under way, which a stop lets arrive.
        conn.idle = conn.buffer.size() == 0;
        auto data = conn.buffer.data();
        std::string_view bytes(static_cast<const char*>(data.data()), data.size());
        if (end_of_head(bytes) != std::string_view::npos) break;
        if (bytes.size() > limit) {
            result = HeadRead::TooLarge;
            break;
        }
        auto [ec, n] =
            co_await conn.read_some(conn.buffer.prepare(8192), give_up - ConnectionState::Clock::now(), true);
        if (ec) {
            result = HeadRead::Closed;  // gone, timed out, or shutting down
            break;
        }
        conn.buffer.commit(n);
    }
    conn.idle = false;
    co_return result;
}

// Parse the head received and turn it into the request a handler sees;
// the refusal when it cannot be served.
std::optional<Refusal> parse_head(ConnectionState& conn, RequestParser& parser, Request& req) {
    auto data = conn.buffer.data();
    std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    if (auto refusal = content_length_refusal(bytes.substr(0, end_of_head(bytes)))) return refusal;

    error_code ec;
    std::size_t used = parser.put(conn.buffer.data(), ec);
    conn.buffer.consume(used);
    if (ec == bhttp::error::header_limit) return Refusal{431, "Request Header Fields Too Large"};
    if (ec || !parser.is_header_done())
        return Refusal{400,
                       "Bad Request: malformed request (" + (ec ? ec.message() : std::string("incomplete head")) + ")"};

    auto& head = parser.get();
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    req.version = head.version();
    for (const auto& f : head) req.headers.add(f.name_string(), f.value());
    req.remote_ip = conn.remote_ip;
    req.remote_port = conn.remote_port;
    if (!split_target(req)) return Refusal{400, "Bad Request: invalid request target"};
    return framing_refusal(req);
}

// A look at the next byte the client sent, without reading it and without
// waiting: recv's result (1, 0 at the end of what it sends, -1 and errno).
ssize_t peek(int socket) {
    char byte;
    return ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
}

// Has the client closed its side of the connection (or reset it)? Looked
// at without reading anything, from the thread that is to run the handler;
// the socket stays open while its connection waits for the answer. A client
// that only shut down its sending side after the request looks the same
// (the peek sees the end of what it sends either way), and such a client
// still reads the answer: so this is asked only of a request that had to
// wait, whose client may well have given up.
bool client_gone(int socket) {
    const ssize_t n = peek(socket);
    if (n >= 0) return n == 0;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// Run the service along its route: on this I/O thread when the route does
// no blocking work, else through the route's runner or on the blocking pool.
// Nothing when the client went away while the request waited for a thread.
asio::awaitable<std::optional<Response>> handle(ConnectionState& conn, Request& req, const Router::Dispatch& route) {
    Server::Impl& server = conn.server;
    // refused: the route's layers around the router's unavailable answer,
    // in place of the handler.
    auto run = [&server, &req, &route](bool refused = false) -> Response {
        try {
            return refused ? server.router->refuse(req, route) : server.router->handle(req, route);
        } catch (const std::exception& e) {
            log::error(log_target, "handler failed", {{"error", e.what()}});
        } catch (...) {
            log::error(log_target, "handler failed", {{"error", "unknown exception"}});
        }
        return Response::text(500, "Internal Server Error");
    };
    if (!route.plan().blocking) co_return run();
    // Its turn may come long after the request arrived (every thread busy,
    // a database that does not answer): a request that waited in its pool's
    // queue is handled only for a client that still waits, and one still
    // waiting for its turn as the stop began gets the unavailable answer
    // instead, so neither takes a thread's time or a database connection
    // for nothing. A request that a thread took at once is handled whatever
    // its client has shut, also where the stop began while it was being
    // handed over (it never waited behind other work), and so is one that
    // came in after the stop began (its body arrived later). One that no
    // thread will take (the system refused the runner one) gets the
    // unavailable answer at once, here.
    auto queued = [&server, &run, socket = conn.socket.native_handle(),
                   before_stop = !server.stopping.load()](util::JobTurn turn) -> std::optional<Response> {
        if (turn == util::JobTurn::refused) return run(true);
        if (turn != util::JobTurn::after_waiting) return run();
        const bool stopped = before_stop && server.stopping.load();
        if (client_gone(socket)) {
            if (stopped) server.gone_at_stop.fetch_add(1, std::memory_order_relaxed);
            return std::nullopt;
        }
        if (stopped) {
            server.refused_at_stop.fetch_add(1, std::memory_order_relaxed);
            return run(true);
        }
        return run();
    };
    if (route.plan().runner)
        co_return co_await run_through<std::optional<Response>>(*route.plan().runner, server.runner_jobs, queued);
    co_return co_await run_blocking<std::optional<Response>>(server.pool, queued);
}

// Hand an upgraded connection to its WebSocket handler, or give the refusal
// when the request is no acceptable handshake.
asio::awaitable<Next> switch_protocols(ConnectionState& conn, Request& req, Response& res) {
    if (auto refusal = websocket_handshake_refusal(req)) {
        if (res.upgrade->handler) res.upgrade->handler->on_switch_failed();
        res = std::move(*refusal);
        co_return Next::KeepAlive;
    }
    // From here on the socket belongs to the WebSocket connection, which
    // the server ends itself at shutdown: not a connection to wait for.
    conn.unregister();
    conn.uncount();
    accept_websocket(*conn.server.websockets, std::move(conn.socket), req, *res.upgrade, res.headers, conn.remote_ip);
    co_return Next::Upgraded;
}

// One request from its head to its answer.
asio::awaitable<Next> exchange(ConnectionState& conn) {
    Server::Impl& server = conn.server;
    HeadRead got = co_await receive_head(conn);
    if (got == HeadRead::Closed) co_return Next::Close;
    if (got == HeadRead::TooLarge) {
        const Refusal too_large{431, "Request Header Fields Too Large"};
        co_await write_refusal(conn, too_large, 11);
        co_return Next::Linger;
    }

    ChunkLineCheck chunk_lines; // before the parser, which holds on to it
    RequestParser parser;
    parser.on_chunk_header(chunk_lines);
    parser.header_limit(static_cast<std::uint32_t>(server.opts.header_limit));
    parser.body_limit(boost::none);  // limits are the route's
    Request req;
    if (auto refusal = parse_head(conn, parser, req)) {
        co_await write_refusal(conn, *refusal, parser.is_header_done() ? req.version : 11);
        co_return Next::Linger;
    }

    const Router::Dispatch route = server.router->dispatch(req);
    const RoutePlan& plan = route.plan();
    bool body_done = parser.is_done();
    if (!body_done && plan.streamed_body) mark_body_streamed(req);
    else if (!body_done) body_done = co_await read_body_in_memory(conn, parser, req, plan.body_limit);

    std::optional<Response> handled = co_await handle(conn, req, route);
    if (!handled) co_return Next::Close; // nobody left to answer
    Response res = std::move(*handled);
    if (res.deferred() && !plan.streamed_body) {
        log::error(log_target, "handler failed",
                   {{"error", "an answer after the body on a route that does not stream it"}});
        res = Response::text(500, "Internal Server Error");
    }
    if (res.deferred()) {
        // The head of the upload has been accepted: now its body.
        Response answer = co_await stream_body(conn, parser, req, res, plan.body_limit, body_done);
        res = std::move(answer);
    }
    if (res.upgrade) {
        Next next = co_await switch_protocols(conn, req, res);
        if (next == Next::Upgraded) co_return next;
    }

    // At a stop the connection ends with this answer, unless the client has
    // sent the next request already (pipelined behind this one): that one
    // is served too, as any that came before the stop.
    const bool keep_alive = parser.keep_alive() && body_done && (!server.stopping.load() || conn.request_begun());
    const bool head_request = req.method == "HEAD";
    if (!co_await write_response(conn, res, head_request, keep_alive, req.version)) co_return Next::Close;
    if (keep_alive) co_return Next::KeepAlive;
    co_return body_done ? Next::Close : Next::Linger;
}

} // namespace

namespace {

// Ends the waits past their deadline on one I/O thread, while it serves
// connections.
asio::awaitable<void> sweep_deadlines(Server::Impl& server, std::size_t worker) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto& conns = server.conns[worker];
    while (!conns.empty()) {
        timer.expires_after(sweep_interval);
        co_await timer.async_wait(use_tuple);
        const auto now = ConnectionState::Clock::now();
        for (ConnectionState* c : conns) c->sweep(now);
    }
    server.sweeping[worker] = false;
}

} // namespace

ConnectionState::ConnectionState(Server::Impl& s, std::size_t w, tcp::socket sock)
    : server(s), worker(w), socket(std::move(sock)) {
    server.conns[worker].insert(this);
    if (!server.sweeping[worker]) {
        server.sweeping[worker] = true;
        asio::co_spawn(*server.workers[worker], sweep_deadlines(server, worker), asio::detached);
    }
    error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (!ec) {
        auto addr = ep.address();
        if (addr.is_v6() && addr.to_v6().is_v4_mapped())
            addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
        remote_ip = addr.to_string();
        remote_port = ep.port();
    }
}

ConnectionState::~ConnectionState() {
    unregister();
    uncount();
}

ConnectionState::Clock::time_point ConnectionState::wait_ends() const {
    const auto began = server.stop_began.load(std::memory_order_relaxed);
    if (deadline_ == Clock::time_point::max() || began == Clock::time_point::max().time_since_epoch().count())
        return deadline_;
    const Clock::time_point stop{Clock::duration(began)};
    const auto& opts = server.opts;
    if (!answering_) return std::min(deadline_, stop + opts.stop_client_grace);
    auto ends = std::min(deadline_, std::max(stop, taken_at_) + opts.stop_client_grace);
    if (opts.stop_budget) ends = std::min(ends, stop + *opts.stop_budget + opts.stop_client_grace);
    return ends;
}

bool ConnectionState::begin_wait(Clock::duration limit, bool answer) {
    const auto now = Clock::now();
    timed_out_ = false;
    taken_at_ = now;
    unsent_ = -1;
    answering_ = answer;
    deadline_ = limit <= Clock::duration::zero() ? now : now + limit;
    if (now < wait_ends()) return true;
    deadline_ = Clock::time_point::max();
    return false;
}

asio::awaitable<ConnectionState::IoResult> ConnectionState::read_some(asio::mutable_buffer into, Clock::duration limit,
                                                                      bool take_sent) {
    if (!begin_wait(limit, false)) {
        if (take_sent) {
            const ssize_t got = ::recv(socket.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
            if (got > 0) co_return IoResult{error_code{}, static_cast<std::size_t>(got)};
        }
        co_return IoResult{asio::error::timed_out, 0};
    }
    auto [ec, n] = co_await socket.async_read_some(into, use_tuple);
    deadline_ = Clock::time_point::max();
    if (ec == asio::error::operation_aborted && timed_out_) ec = asio::error::timed_out;
    co_return IoResult{ec, n};
}

asio::awaitable<ConnectionState::IoResult> ConnectionState::write_some(Buffers from, Clock::duration limit) {
    if (!begin_wait(limit, true)) co_return IoResult{asio::error::timed_out, 0};
    auto [ec, n] = co_await socket.async_write_some(from, use_tuple);
    deadline_ = Clock::time_point::max();
    if (ec == asio::error::operation_aborted && timed_out_) ec = asio::error::timed_out;
    co_return IoResult{ec, n};
}

void ConnectionState::note_taken(Clock::time_point now) {
    int queued = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0) return;
    if (unsent_ >= 0 && queued < unsent_) taken_at_ = now;
    unsent_ = queued;
}

void ConnectionState::sweep(Clock::time_point now) {
    if (deadline_ == Clock::time_point::max()) return;
    const bool stopping =
        server.stop_began.load(std::memory_order_relaxed) != Clock::time_point::max().time_since_epoch().count();
    if (answering_ && stopping) note_taken(now);
    if (now < wait_ends()) return;
    timed_out_ = true;
    deadline_ = Clock::time_point::max();
    error_code ec;
    socket.cancel(ec);
}

void ConnectionState::cancel() {
    error_code ec;
    socket.cancel(ec);
}

bool ConnectionState::request_begun() { return buffer.size() != 0 || peek(socket.native_handle()) > 0; }

void ConnectionState::unregister() {
    if (registered_) server.conns[worker].erase(this);
    registered_ = false;
}

void ConnectionState::uncount() {
    if (counted_) server.connection_ended();
    counted_ = false;
}

asio::awaitable<void> run_connection(std::shared_ptr<Server::Impl> self, std::size_t worker, tcp::socket socket) {
    ConnectionState conn(*self, worker, std::move(socket));
    Next next = Next::Close;
    try {
        do {
            // A request the client sent before the stop, though nothing of
            // it was read yet (a connection taken as the stop began), is
            // served as those under way are.
            if (self->stopping.load() && !conn.request_begun()) break;
            next = co_await exchange(conn);
        } while (next == Next::KeepAlive);
    } catch (const std::exception& e) {
        log::debug(log_target, "connection ended", {{"error", e.what()}});
        next = Next::Close;
    }
    if (next == Next::Upgraded) co_return;
    if (next == Next::Linger) co_await lingering_close(conn);
    error_code ec;
    conn.socket.shutdown(tcp::socket::shutdown_send, ec);
    conn.socket.close(ec);
}

} // namespace velmora::http
