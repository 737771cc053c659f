#include "http/server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "http/static_files.hpp"
#include "http/websocket_impl.hpp"
#include "log/log.hpp"

namespace velmora::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view log_target = "velmora::http::server";
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// An idle keep-alive connection (or a client that never finishes its
// request head) is closed after this long.
constexpr auto header_read_timeout = std::chrono::seconds(60);
// A body that stops arriving for this long fails its read, so a stalled
// client cannot hold a handler thread for ever.
constexpr auto body_read_timeout = std::chrono::seconds(60);
constexpr std::size_t file_chunk_size = 256 * 1024;

} // namespace

struct Listener::Impl {
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

std::expected<Listener, std::string> Listener::bind(const std::string& ip, std::uint16_t port) {
    auto impl = std::make_unique<Impl>();
    error_code ec;
    auto addr = asio::ip::make_address(ip, ec);
    if (ec) return std::unexpected(ec.message());
    tcp::endpoint ep(addr, port);
    impl->acceptor.open(ep.protocol(), ec);
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(ep, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec.message());
    return Listener(std::move(impl));
}

std::uint16_t Listener::port() const {
    error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

namespace {

struct Connection {
    beast::tcp_stream stream;
    bool idle = false;
};

// Upgraded sessions, counted so the server can end them before it goes.
struct SessionTracker {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t running = 0;
    std::vector<std::weak_ptr<WebSocket::Impl>> sockets;
};

} // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(Service s, ServeOptions o)
        : service(std::move(s)), opts(std::move(o)),
          pool(opts.blocking_threads ? opts.blocking_threads : 1) {
        std::size_t n = opts.io_threads ? opts.io_threads : std::max(1u, std::thread::hardware_concurrency());
        for (std::size_t i = 0; i < n; ++i) {
            workers.push_back(std::make_shared<asio::io_context>(1));
            guards.emplace_back(asio::make_work_guard(*workers.back()));
            conns.emplace_back();
        }
        for (std::size_t i = 0; i < n; ++i)
            threads.emplace_back([this, ctx = workers[i]] {
                ctx->run();
                {
                    std::lock_guard lock(exit_mu);
                    ++exited;
                }
                exit_cv.notify_all();
            });
    }

    void begin_shutdown();
    void connection_ended() {
        {
            std::lock_guard lock(drain_mu);
            --active;
        }
        drain_cv.notify_all();
    }
    void start_session(std::shared_ptr<WebSocket::Impl> ws, WebSocketSession session);
    void stop_everything();

    Service service;
    ServeOptions opts;
    asio::thread_pool pool;
    std::vector<std::shared_ptr<asio::io_context>> workers;
    // Watches for Ctrl-C from the moment the server exists, so an interrupt
    // that arrives between the bind and the first accept is not lost.
    std::unique_ptr<asio::signal_set> signals;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
    std::mutex exit_mu;
    std::condition_variable exit_cv;
    std::size_t exited = 0;
    // Per I/O thread, the connections it serves; touched on that thread only.
    std::vector<std::set<Connection*>> conns;

    std::atomic<bool> stopping{false};
    std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
    std::mutex listener_mu;
    Listener::Impl* listener = nullptr;

    std::mutex drain_mu;
    std::condition_variable drain_cv;
    std::size_t active = 0;

    std::shared_ptr<SessionTracker> sessions = std::make_shared<SessionTracker>();
};

namespace {

// Run fn on the blocking pool and resume the coroutine with its result on
// the coroutine's own executor. fn should hold only references or plain
// values (see write_response on g++ 12 and co_await temporaries).
template <class T, class F>
asio::awaitable<T> run_blocking(asio::thread_pool& pool, F fn) {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [&pool, fn = std::move(fn)](auto handler) mutable {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(pool, [handler = std::move(handler), fn = std::move(fn), work = std::move(work)]() mutable {
                T result = fn();
                auto ex = work.get_executor();
                asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            });
        },
        asio::use_awaitable);
}

// The body of one request, read from its connection by the handler's thread.
class ConnectionBody final : public BodySource {
public:
    ConnectionBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                   bhttp::request_parser<bhttp::buffer_body>& parser, bool expect_continue)
        : stream_(stream), buffer_(buffer), parser_(parser), expect_continue_(expect_continue) {
        // Beast reads as much as the buffer's spare capacity allows (at least
        // 512 bytes); without room a large upload arrives 512 bytes per call.
        buffer_.reserve(64 * 1024);
    }

    std::string prebuffered;
    std::optional<BodyError> error;

    bool finished() const override { return pos_ >= prebuffered.size() && parser_.is_done(); }

    std::expected<std::size_t, BodyError> read_some(char* buf, std::size_t len) override {
        if (pos_ < prebuffered.size()) {
            std::size_t n = std::min(len, prebuffered.size() - pos_);
            std::memcpy(buf, prebuffered.data() + pos_, n);
            pos_ += n;
            return n;
        }
        if (error) return std::unexpected(*error);
        if (parser_.is_done() || len == 0) return std::size_t{0};
        if (expect_continue_) {
            expect_continue_ = false;
            // The client waits for this before it sends the body.
            static const std::string continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
            std::promise<error_code> p;
            auto f = p.get_future();
            asio::post(stream_.get_executor(), [&] {
                asio::async_write(stream_, asio::buffer(continue_line),
                                  [&](error_code ec, std::size_t) { p.set_value(ec); });
            });
            if (auto ec = f.get()) return fail(ec);
        }
        for (;;) {
            std::promise<std::pair<error_code, std::size_t>> p;
            auto f = p.get_future();
            asio::post(stream_.get_executor(), [&] {
                parser_.get().body().data = buf;
                parser_.get().body().size = len;
                stream_.expires_after(body_read_timeout);
                bhttp::async_read_some(stream_, buffer_, parser_, [&](error_code ec, std::size_t) {
                    stream_.expires_never();
                    std::size_t got = len - parser_.get().body().size;
                    if (ec == bhttp::error::need_buffer) ec = {};
                    p.set_value({ec, got});
                });
            });
            auto [ec, got] = f.get();
            if (ec) return fail(ec);
            if (got > 0 || parser_.is_done()) return got;
        }
    }

    // Read a declared body of up to `max` bytes before the handler runs. The
    // buffer grows with what actually arrives, so a large declared length
    // alone costs nothing.
    asio::awaitable<void> prebuffer(std::size_t max) {
        std::vector<char> chunk(std::min<std::size_t>(max, 16 * 1024));
        char* const data = chunk.data();
        while (!parser_.is_done() && prebuffered.size() < max) {
            const std::size_t want = std::min(chunk.size(), max - prebuffered.size());
            parser_.get().body().data = data;
            parser_.get().body().size = want;
            stream_.expires_after(body_read_timeout);
            auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser_, use_tuple);
            (void)n;
            stream_.expires_never();
            prebuffered.append(data, want - parser_.get().body().size);
            if (ec == bhttp::error::need_buffer) continue;
            if (ec) {
                error = BodyError{BodyError::Kind::Io, "error reading a body from connection: " + ec.message()};
                break;
            }
        }
    }

private:
    std::unexpected<BodyError> fail(error_code ec) {
        error = BodyError{BodyError::Kind::Io, "error reading a body from connection: " + ec.message()};
        return std::unexpected(*error);
    }

    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    bhttp::request_parser<bhttp::buffer_body>& parser_;
    bool expect_continue_;
    std::size_t pos_ = 0;
};

bool header_has_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        auto comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

bool safe_field(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (char c : name)
        if (c <= 0x20 || c == ':' || c == 0x7F) return false;
    return value.find_first_of("\r\n") == std::string_view::npos && value.find('\0') == std::string_view::npos;
}

template <class Message>
void copy_headers(Message& msg, const Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (!safe_field(name, value)) continue;
        if (iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection"))
            continue;
        msg.insert(name, value);
    }
}

bool status_has_body(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

asio::awaitable<bool> write_simple(beast::tcp_stream& stream, unsigned status, const std::string& body,
                                   bool keep_alive, unsigned version) {
    Response r = Response::text(status, body);
    bhttp::response<bhttp::string_body> msg{static_cast<bhttp::status>(status), version};
    copy_headers(msg, r.headers);
    msg.set(bhttp::field::date, format_http_date(std::time(nullptr)));
    msg.keep_alive(keep_alive);
    msg.body() = std::move(r.body);
    msg.prepare_payload();
    auto [ec, n] = co_await bhttp::async_write(stream, msg, use_tuple);
    (void)n;
    co_return !ec;
}

template <class Message>
void prepare_head(Message& msg, const Response& res, bool keep_alive, unsigned version) {
    msg.version(version);
    msg.result(res.status);
    if (auto phrase = reason_phrase(res.status); !phrase.empty()) msg.reason(phrase);
    copy_headers(msg, res.headers);
    if (!res.headers.contains("date")) msg.set(bhttp::field::date, format_http_date(std::time(nullptr)));
    msg.keep_alive(keep_alive);
    if (status_has_body(res.status)) msg.set(bhttp::field::content_length, std::to_string(res.body_size()));
}

// Write the response; false when the connection can no longer be used.
asio::awaitable<bool> write_response(Server::Impl& self, beast::tcp_stream& stream, Response& res, bool head,
                                     bool keep_alive, unsigned version) {
    const bool send_body = status_has_body(res.status) && !head;
    if (!res.file || !send_body) {
        // Head and body in one write.
        bhttp::response<bhttp::string_body> msg;
        prepare_head(msg, res, keep_alive, version);
        if (send_body) msg.body() = std::move(res.body);
        bhttp::response_serializer<bhttp::string_body> sr(msg);
        error_code ec;
        if (send_body) {
            auto [wec, wn] = co_await bhttp::async_write(stream, sr, use_tuple);
            (void)wn;
            ec = wec;
        } else {
            // HEAD, 204, 304: the declared length stays, no body follows.
            auto [wec, wn] = co_await bhttp::async_write_header(stream, sr, use_tuple);
            (void)wn;
            ec = wec;
        }
        co_return !ec;
    }

    bhttp::response<bhttp::empty_body> msg;
    prepare_head(msg, res, keep_alive, version);
    bhttp::response_serializer<bhttp::empty_body> sr(msg);
    auto [ec, n] = co_await bhttp::async_write_header(stream, sr, use_tuple);
    (void)n;
    if (ec) co_return false;

    // A file is read on the blocking pool chunk by chunk and sent as it
    // comes, so a large download never sits in memory whole.
    // Only trivially destructible values go into the awaited expressions
    // below: g++ 12 can destroy temporaries of a co_await expression twice.
    std::vector<char> chunk(file_chunk_size);
    char* const data = chunk.data();
    std::uint64_t offset = res.file->offset, left = res.file->length;
    const int fd = res.file->file->fd();
    while (left > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        ssize_t got = co_await run_blocking<ssize_t>(self.pool, [fd, data, want, offset] {
            return ::pread(fd, data, want, static_cast<off_t>(offset));
        });
        if (got <= 0) co_return false;  // the file shrank or failed: the length cannot be kept
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(data, static_cast<std::size_t>(got)),
                                                    use_tuple);
        (void)wn;
        if (wec) co_return false;
        offset += static_cast<std::uint64_t>(got);
        left -= static_cast<std::uint64_t>(got);
    }
    if (res.on_stream_end) res.on_stream_end();
    co_return true;
}

// Fill in path and query from the request target; false when the target is
// not one a server can answer.
bool split_target(Request& req) {
    std::string_view t = req.target;
    if (t == "*") {
        req.path = "*";
    } else if (!t.empty() && t.front() == '/') {
        auto q = t.find('?');
        req.path = std::string(t.substr(0, q));
        if (q != std::string_view::npos) req.query = std::string(t.substr(q + 1));
    } else {
        // absolute-form: scheme://authority/path?query
        auto scheme = t.find("://");
        if (scheme == std::string_view::npos) return false;
        auto slash = t.find('/', scheme + 3);
        std::string_view rest = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
        auto q = rest.find('?');
        req.path = std::string(rest.substr(0, q));
        if (q != std::string_view::npos) req.query = std::string(rest.substr(q + 1));
    }
    auto hash = req.query.find('#');
    if (hash != std::string::npos) req.query.resize(hash);
    req.original_path = req.path;
    return true;
}

// Where the request head ends in the bytes received so far (the position
// after the blank line), or npos.
std::size_t end_of_head(std::string_view bytes) {
    auto crlf = bytes.find("\r\n\r\n");
    auto lf = bytes.find("\n\n");
    std::size_t end = std::string_view::npos;
    if (crlf != std::string_view::npos) end = crlf + 4;
    if (lf != std::string_view::npos && (end == std::string_view::npos || lf + 2 < end)) end = lf + 2;
    return end;
}

// A Content-Length written with a leading "+" ("+2000000") is a number to
// the length guard, but not to the message parser. Turn the sign into
// white space (which the parser trims) so the guard can refuse the request
// by its declared size; true when a value was changed.
bool unsign_content_lengths(char* head, std::size_t size) {
    bool changed = false;
    std::string_view all(head, size);
    std::size_t line = all.find('\n');
    while (line != std::string_view::npos && line + 1 < size) {
        std::size_t start = line + 1;
        std::size_t next = all.find('\n', start);
        std::string_view text = all.substr(start, (next == std::string_view::npos ? size : next) - start);
        constexpr std::string_view name = "content-length:";
        if (text.size() > name.size() && iequals(text.substr(0, name.size()), name)) {
            std::size_t v = name.size();
            while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
            std::size_t d = v + 1;
            while (d < text.size() && text[d] >= '0' && text[d] <= '9') ++d;
            std::size_t rest = d;
            while (rest < text.size() && (text[rest] == ' ' || text[rest] == '\t' || text[rest] == '\r')) ++rest;
            if (v < text.size() && text[v] == '+' && d > v + 1 && rest == text.size()) {
                head[start + v] = ' ';
                changed = true;
            }
        }
        line = next;
    }
    return changed;
}

enum class HeadRead { Complete, TooLarge, Closed };

// Read until the request head is complete (or too large).
asio::awaitable<HeadRead> read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer, std::size_t limit) {
    for (;;) {
        auto data = buffer.data();
        std::string_view bytes(static_cast<const char*>(data.data()), data.size());
        if (end_of_head(bytes) != std::string_view::npos) co_return HeadRead::Complete;
        if (bytes.size() > limit) co_return HeadRead::TooLarge;
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(8192), use_tuple);
        if (ec) co_return HeadRead::Closed;
        buffer.commit(n);
    }
}

// Close a connection whose client may still be sending (an unread body, a
// refused request): stop sending, then take and drop what still arrives for
// a short while, so the client can read the answer instead of a reset.
asio::awaitable<void> lingering_close(beast::tcp_stream& stream) {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<char> sink(16 * 1024);
    char* const data = sink.data();
    const std::size_t size = sink.size();
    while (std::chrono::steady_clock::now() < give_up) {
        stream.expires_after(std::chrono::seconds(2));
        auto [rec, n] = co_await stream.async_read_some(asio::buffer(data, size), use_tuple);
        (void)n;
        if (rec) break;
    }
    stream.expires_never();
}

asio::awaitable<void> run_connection(std::shared_ptr<Server::Impl> self, std::size_t worker, tcp::socket socket) {
    struct Counted {
        Server::Impl* impl;
        bool counted = true;
        void release() {
            if (counted) impl->connection_ended();
            counted = false;
        }
        ~Counted() { release(); }
    } counted{self.get()};

    Connection conn{beast::tcp_stream(std::move(socket))};
    auto& registry = self->conns[worker];
    registry.insert(&conn);
    struct Unregister {
        std::set<Connection*>* reg;
        Connection* c;
        bool active = true;
        void now() {
            if (active) reg->erase(c);
            active = false;
        }
        ~Unregister() { now(); }
    } unregister{&registry, &conn};

    std::string remote_ip;
    std::uint16_t remote_port = 0;
    {
        error_code ec;
        auto ep = conn.stream.socket().remote_endpoint(ec);
        if (!ec) {
            auto addr = ep.address();
            if (addr.is_v6() && addr.to_v6().is_v4_mapped())
                addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
            remote_ip = addr.to_string();
            remote_port = ep.port();
        }
    }

    beast::flat_buffer buffer;
    bool linger = false;
    try {
        for (;;) {
            if (self->stopping.load()) break;
            bhttp::request_parser<bhttp::buffer_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(self->opts.header_limit));
            parser.body_limit(boost::none);  // limits are the route's, counted by the reader

            conn.idle = true;
            conn.stream.expires_after(header_read_timeout);
            HeadRead got_head = co_await read_head(conn.stream, buffer, self->opts.header_limit);
            conn.idle = false;
            conn.stream.expires_never();
            if (got_head == HeadRead::Closed) break;  // gone, timed out, or shutting down
            if (got_head == HeadRead::TooLarge) {
                const std::string text = "Request Header Fields Too Large";
                co_await write_simple(conn.stream, 431, text, false, 11);
                linger = true;
                break;
            }
            bool unsure_framing = false;
            {
                auto data = buffer.data();
                auto* bytes = static_cast<char*>(data.data());
                std::size_t end = end_of_head(std::string_view(bytes, data.size()));
                unsure_framing = unsign_content_lengths(bytes, end);
            }
            auto [ec, n] = co_await bhttp::async_read_header(conn.stream, buffer, parser, use_tuple);
            (void)n;
            if (ec) {
                if (ec == bhttp::error::header_limit) {
                    const std::string text = "Request Header Fields Too Large";
                    co_await write_simple(conn.stream, 431, text, false, 11);
                } else {
                    const std::string text = "Bad Request: malformed request (" + ec.message() + ")";
                    co_await write_simple(conn.stream, 400, text, false, 11);
                }
                linger = true;
                break;
            }

            auto& head = parser.get();
            Request req;
            req.method = std::string(head.method_string());
            req.target = std::string(head.target());
            req.version = head.version();
            for (const auto& f : head) req.headers.add(f.name_string(), f.value());
            req.remote_ip = remote_ip;
            req.remote_port = remote_port;
            if (!split_target(req)) {
                const std::string text = "Bad Request: invalid request target";
                co_await write_simple(conn.stream, 400, text, false, req.version);
                break;
            }
            const bool head_request = req.method == "HEAD";
            const bool wants_keep_alive = head.keep_alive();

            std::shared_ptr<ConnectionBody> body;
            if (!parser.is_done()) {
                auto expect = req.headers.get("expect");
                bool expect_continue = expect && iequals(*expect, "100-continue");
                body = std::make_shared<ConnectionBody>(conn.stream, buffer, parser, expect_continue);
                auto cl = parser.content_length();
                if (cl && *cl <= self->opts.prebuffer_limit && !expect_continue)
                    co_await body->prebuffer(static_cast<std::size_t>(*cl));
                req.body = body;
            }

            Response res = co_await run_blocking<Response>(self->pool, [&]() -> Response {
                try {
                    return self->service(req);
                } catch (const std::exception& e) {
                    log::error(log_target, "handler failed", {{"error", e.what()}});
                } catch (...) {
                    log::error(log_target, "handler failed", {{"error", "unknown exception"}});
                }
                return Response::text(500, "Internal Server Error");
            });

            if (res.upgrade) {
                if (auto refusal = websocket_handshake_refusal(req)) {
                    if (res.upgrade->on_failed) res.upgrade->on_failed();
                    res = std::move(*refusal);
                } else {
                    auto upgrade = res.upgrade;
                    unregister.now();
                    auto ws = std::make_shared<WebSocket::Impl>(self->workers[worker], std::move(conn.stream),
                                                                remote_ip, self->stopped);
                    ws->ws.read_message_max(upgrade->options.max_message_size);
                    ws->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
                    Headers extra = res.headers;
                    ws->ws.set_option(websocket::stream_base::decorator([extra](websocket::response_type& r) {
                        for (const auto& [name, value] : extra)
                            if (safe_field(name, value)) r.set(name, value);
                    }));
                    auto [aec] = co_await ws->ws.async_accept(parser.get(), use_tuple);
                    if (aec) {
                        if (upgrade->on_failed) upgrade->on_failed();
                        co_return;
                    }
                    // From here on the connection belongs to its session and
                    // is no longer waited for at shutdown.
                    counted.release();
                    self->start_session(std::move(ws), std::move(upgrade->session));
                    co_return;
                }
            }

            const bool body_done = !body || body->finished();
            const bool keep_alive = wants_keep_alive && body_done && !unsure_framing && !self->stopping.load();
            bool ok = co_await write_response(*self, conn.stream, res, head_request, keep_alive, req.version);
            if (!ok) break;
            if (!keep_alive) {
                linger = !body_done || unsure_framing;
                break;
            }
        }
    } catch (const std::exception& e) {
        log::debug(log_target, "connection ended", {{"error", e.what()}});
    }
    if (linger) co_await lingering_close(conn.stream);
    error_code ec;
    conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    conn.stream.socket().close(ec);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server::Impl> self, tcp::acceptor& acceptor) {
    std::size_t next = 0;
    asio::steady_timer pause(acceptor.get_executor());
    for (;;) {
        std::size_t w = next++ % self->workers.size();
        asio::any_io_executor ex = self->workers[w]->get_executor();
        auto [ec, socket] = co_await acceptor.async_accept(ex, use_tuple);
        if (self->stopping.load()) break;
        if (ec) {
            if (ec == asio::error::operation_aborted && !acceptor.is_open()) break;
            if (ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
                ec == asio::error::connection_reset)
                continue;
            log::error(log_target, "accept error: " + ec.message());
            pause.expires_after(std::chrono::seconds(1));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        {
            std::lock_guard lock(self->drain_mu);
            ++self->active;
        }
        // Answers are small and written whole; do not let them wait for
        // the client's delayed acknowledgement.
        error_code nd;
        socket.set_option(tcp::no_delay(true), nd);
        asio::co_spawn(*self->workers[w], run_connection(self, w, std::move(socket)), asio::detached);
    }
}

} // namespace

void Server::Impl::begin_shutdown() {
    if (stopping.exchange(true)) return;
    {
        std::lock_guard lock(listener_mu);
        if (listener) {
            auto* l = listener;
            asio::post(l->ioc, [l] {
                error_code ec;
                l->acceptor.close(ec);
            });
        }
    }
    for (std::size_t i = 0; i < workers.size(); ++i) {
        asio::post(*workers[i], [this, i] {
            // Idle keep-alive connections close now; busy ones close after
            // their answer has been sent.
            for (Connection* c : conns[i])
                if (c->idle) c->stream.cancel();
        });
    }
}

void Server::Impl::start_session(std::shared_ptr<WebSocket::Impl> ws, WebSocketSession session) {
    auto tracker = sessions;
    {
        std::lock_guard lock(tracker->mu);
        ++tracker->running;
        std::erase_if(tracker->sockets, [](const auto& w) { return w.expired(); });
        tracker->sockets.push_back(ws);
    }
    std::thread([tracker, ws = std::move(ws), session = std::move(session)]() mutable {
        try {
            if (session) session(WebSocket(ws));
        } catch (const std::exception& e) {
            log::error(log_target, "websocket session failed", {{"error", e.what()}});
        } catch (...) {
            log::error(log_target, "websocket session failed", {{"error", "unknown exception"}});
        }
        ws->close_now();
        ws.reset();
        {
            std::lock_guard lock(tracker->mu);
            --tracker->running;
        }
        tracker->cv.notify_all();
    }).detach();
}

void Server::Impl::stop_everything() {
    if (signals) {
        // Cancelled on its own thread: signal_set is not thread-safe.
        auto* set = signals.get();
        asio::post(*workers.front(), [set] {
            error_code ec;
            set->cancel(ec);
        });
    }
    stopping = true;
    stopped->store(true);
    {
        std::unique_lock lock(sessions->mu);
        for (auto& w : sessions->sockets)
            if (auto s = w.lock()) s->close_now();
        // Sessions notice the stop within a moment; do not hang the exit on
        // one that does not.
        sessions->cv.wait_for(lock, std::chrono::seconds(3), [&] { return sessions->running == 0; });
    }
    // Let the I/O threads finish what is queued (the closes above, their
    // failing reads), so no handler is left holding a socket; only a thread
    // that does not finish in time is stopped outright.
    guards.clear();
    {
        std::unique_lock lock(exit_mu);
        if (!exit_cv.wait_for(lock, std::chrono::seconds(2), [&] { return exited == threads.size(); }))
            for (auto& w : workers) w->stop();
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
    pool.join();
}

Server::Server(Service service, ServeOptions options)
    : impl_(std::make_shared<Impl>(std::move(service), std::move(options))) {
    if (!impl_->opts.handle_signals) return;
    impl_->signals = std::make_unique<asio::signal_set>(*impl_->workers.front());
    error_code ec;
    impl_->signals->add(SIGINT, ec);
    if (!ec) impl_->signals->add(SIGTERM, ec);
    if (ec) {
        // Without the notification the server simply runs until it is
        // stopped some other way.
        log::error(log_target, "cannot watch for the interrupt signal: " + ec.message());
        return;
    }
    std::weak_ptr<Impl> weak = impl_;
    impl_->signals->async_wait([weak](error_code sec, int) {
        auto self = weak.lock();
        if (sec || !self) return;
        if (self->opts.on_shutdown_signal) self->opts.on_shutdown_signal();
        self->begin_shutdown();
    });
}

Server::~Server() { impl_->stop_everything(); }

void Server::shutdown() { impl_->begin_shutdown(); }

std::expected<void, std::string> Server::serve(Listener listener) {
    auto& l = *listener.impl_;
    {
        std::lock_guard lock(impl_->listener_mu);
        impl_->listener = &l;
    }
    if (impl_->stopping.load()) {
        error_code ec;
        l.acceptor.close(ec);
    }

    std::string failure;
    asio::co_spawn(l.ioc, accept_loop(impl_, l.acceptor), [&](std::exception_ptr e) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                failure = ex.what();
            } catch (...) {
                failure = "accept loop failed";
            }
            impl_->begin_shutdown();
        }
        error_code ec;
        l.acceptor.close(ec);
    });
    l.ioc.run();
    l.ioc.restart();

    {
        std::unique_lock lock(impl_->drain_mu);
        impl_->drain_cv.wait(lock, [&] { return impl_->active == 0; });
    }
    {
        std::lock_guard lock(impl_->listener_mu);
        impl_->listener = nullptr;
    }
    if (!failure.empty()) return std::unexpected(failure);
    return {};
}

std::optional<Response> websocket_handshake_refusal(const Request& req) {
    if (req.method != "GET") return Response::text(405, "Request method must be `GET`");
    if (req.version < 11) return Response::text(400, "WebSocket upgrade requires HTTP/1.1");
    auto connection = req.headers.get("connection");
    if (!connection || !header_has_token(*connection, "upgrade"))
        return Response::text(400, "Connection header did not include 'upgrade'");
    auto upgrade = req.headers.get("upgrade");
    if (!upgrade || !header_has_token(*upgrade, "websocket"))
        return Response::text(400, "`Upgrade` header did not include 'websocket'");
    auto version = req.headers.get("sec-websocket-version");
    if (!version || *version != "13") {
        Response r = Response::text(400, "`Sec-WebSocket-Version` header did not include '13'");
        r.headers.set("sec-websocket-version", "13");
        return r;
    }
    auto key = req.headers.get("sec-websocket-key");
    if (!key || key->size() != 24) return Response::text(400, "`Sec-WebSocket-Key` header missing");
    return std::nullopt;
}

} // namespace velmora::http
