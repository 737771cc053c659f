#include "http/websocket.hpp"

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <thread>

#include "http/server.hpp"
#include "http/websocket_accept.hpp"
#include "http/websocket_impl.hpp"
#include "log/log.hpp"

namespace velmora::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using WriteKind = WebSocket::Impl::WriteKind;

namespace {

constexpr auto poll_step = std::chrono::milliseconds(100);

// Wait for a result posted from the I/O thread, giving up once the server
// has stopped (its I/O threads then no longer run anything).
template <class T>
std::optional<T> wait(std::future<T>& f, const std::atomic<bool>& stopped,
                      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    for (;;) {
        auto step = poll_step;
        if (deadline) {
            auto left = *deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
            step = std::min(step, std::chrono::duration_cast<std::chrono::milliseconds>(left) +
                                      std::chrono::milliseconds(1));
        }
        if (f.wait_for(step) == std::future_status::ready) return f.get();
        if (stopped.load()) return std::nullopt;
    }
}

} // namespace

void WebSocket::Impl::close_now() {
    auto self = shared_from_this();
    asio::post(ws.get_executor(), [self] {
        error_code ec;
        beast::get_lowest_layer(self->ws).socket().close(ec);
    });
}

void WebSocket::Impl::start_read(std::function<void(WsReadResult)> done) {
    auto self = shared_from_this();
    asio::post(ws.get_executor(), [self, done = std::move(done)]() mutable {
        if (!self->open.load()) {
            done({WsReadResult::Status::Error, "connection is closed"});
            return;
        }
        self->ws.async_read(self->buffer, [self, done = std::move(done)](error_code ec, std::size_t n) {
            WsReadResult r{WsReadResult::Status::Error, {}};
            if (!ec) {
                r.status = self->ws.got_text() ? WsReadResult::Status::Text : WsReadResult::Status::Binary;
                r.data = beast::buffers_to_string(self->buffer.data());
                self->buffer.consume(n);
            } else if (ec == websocket::error::closed) {
                r.status = WsReadResult::Status::Closed;
                r.close_code = self->ws.reason().code;
                r.data = std::string(self->ws.reason().reason.c_str());
                self->open = false;
            } else {
                r.data = ec.message();
                self->open = false;
            }
            done(std::move(r));
        });
    });
}

void WebSocket::Impl::enqueue(PendingWrite w) {
    auto self = shared_from_this();
    asio::post(ws.get_executor(), [self, w = std::move(w)]() mutable {
        if (!self->open.load()) {
            if (w.done) w.done(asio::error::not_connected);
            return;
        }
        self->queue.push_back(std::move(w));
        if (!self->writing) self->write_next();
    });
}

void WebSocket::Impl::write_next() {
    if (queue.empty()) {
        writing = false;
        return;
    }
    writing = true;
    auto self = shared_from_this();
    PendingWrite& w = queue.front();  // stays in place until its write ends
    auto finished = [self](error_code ec, auto&&...) {
        auto done = std::move(self->queue.front().done);
        const bool was_close = self->queue.front().kind == WriteKind::Close;
        self->queue.pop_front();
        if (ec && !was_close) self->open = false;
        if (done) done(ec);
        if (ec) {
            // The connection is gone; fail what is still queued.
            while (!self->queue.empty()) {
                auto d = std::move(self->queue.front().done);
                self->queue.pop_front();
                if (d) d(ec);
            }
            self->writing = false;
            return;
        }
        self->write_next();
    };
    switch (w.kind) {
    case WriteKind::Text:
    case WriteKind::Binary:
        ws.text(w.kind == WriteKind::Text);
        ws.async_write(asio::buffer(w.data), finished);
        break;
    case WriteKind::Ping:
    case WriteKind::Pong: {
        websocket::ping_data pd;
        pd.assign(w.data.data(), std::min(w.data.size(), pd.max_size()));
        if (w.kind == WriteKind::Ping) ws.async_ping(pd, finished);
        else ws.async_pong(pd, finished);
        break;
    }
    case WriteKind::Close: {
        websocket::close_reason reason(w.code);
        reason.reason.assign(w.data.data(), std::min<std::size_t>(w.data.size(), 123));
        ws.async_close(reason, finished);
        break;
    }
    }
}

WsReadResult WebSocket::read(std::optional<std::chrono::milliseconds> timeout) {
    auto& im = *impl_;
    std::lock_guard lock(im.read_mu);
    if (!im.pending_read) {
        if (!im.open.load()) return {WsReadResult::Status::Error, "connection is closed"};
        auto promise = std::make_shared<std::promise<WsReadResult>>();
        im.pending_read = promise->get_future();
        im.start_read([promise](WsReadResult r) { promise->set_value(std::move(r)); });
    }
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
    auto result = wait(*im.pending_read, *im.server_stopped, deadline);
    if (!result) {
        if (im.server_stopped->load()) {
            im.open = false;
            return {WsReadResult::Status::Error, "server stopped"};
        }
        return {WsReadResult::Status::Timeout, {}};
    }
    im.pending_read.reset();
    return std::move(*result);
}

void WebSocket::async_read(std::function<void(WsReadResult)> done) { impl_->start_read(std::move(done)); }

void WebSocket::post_text(std::string text, std::function<void(bool)> done) {
    impl_->enqueue({WriteKind::Text, std::move(text), 1000, [done = std::move(done)](error_code ec) {
                        if (done) done(!ec);
                    }});
}

void WebSocket::post_binary(std::string bytes, std::function<void(bool)> done) {
    impl_->enqueue({WriteKind::Binary, std::move(bytes), 1000, [done = std::move(done)](error_code ec) {
                        if (done) done(!ec);
                    }});
}

namespace {

bool blocking_write(const std::shared_ptr<WebSocket::Impl>& self, WriteKind kind, std::string_view payload,
                    std::uint16_t code = 1000) {
    if (!self->open.load() || self->server_stopped->load()) return false;
    if (self->on_io_thread()) {
        // Waiting here would stop the very thread that does the write.
        self->enqueue({kind, std::string(payload), code, {}});
        return true;
    }
    auto promise = std::make_shared<std::promise<error_code>>();
    auto fut = promise->get_future();
    self->enqueue({kind, std::string(payload), code, [promise](error_code ec) { promise->set_value(ec); }});
    auto ec = wait(fut, *self->server_stopped);
    return ec && !*ec;
}

} // namespace

bool WebSocket::send_text(std::string_view text) { return blocking_write(impl_, WriteKind::Text, text); }
bool WebSocket::send_binary(std::string_view bytes) { return blocking_write(impl_, WriteKind::Binary, bytes); }
bool WebSocket::ping(std::string_view payload) { return blocking_write(impl_, WriteKind::Ping, payload); }
bool WebSocket::pong(std::string_view payload) { return blocking_write(impl_, WriteKind::Pong, payload); }
bool WebSocket::close(std::uint16_t code, std::string_view reason) {
    return blocking_write(impl_, WriteKind::Close, reason, code);
}
bool WebSocket::is_open() const { return impl_->open.load() && !impl_->server_stopped->load(); }
const std::string& WebSocket::remote_ip() const { return impl_->remote_ip; }

// ---- the switch from HTTP

namespace {

constexpr std::string_view log_target = "velmora::http::server";

bool safe_field(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (char c : name)
        if (c <= 0x20 || c == ':' || c == 0x7F) return false;
    return value.find_first_of("\r\n") == std::string_view::npos && value.find('\0') == std::string_view::npos;
}

} // namespace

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

asio::awaitable<void> accept_websocket(asio::ip::tcp::socket& socket, const Request& req, const Response& res,
                                       const WebSocketHandoff& handoff) {
    auto upgrade = res.upgrade;
    auto ws = std::make_shared<WebSocket::Impl>(handoff.context, beast::tcp_stream(std::move(socket)),
                                                handoff.remote_ip, handoff.server_stopped);
    ws->ws.read_message_max(upgrade->options.max_message_size);
    ws->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    Headers extra = res.headers;
    ws->ws.set_option(websocket::stream_base::decorator([extra](websocket::response_type& r) {
        for (const auto& [name, value] : extra)
            if (safe_field(name, value)) r.set(name, value);
    }));
    // The handshake as the client sent it.
    beast::http::request<beast::http::empty_body> handshake;
    handshake.method_string(req.method);
    handshake.target(req.target);
    handshake.version(req.version);
    for (const auto& [name, value] : req.headers) handshake.insert(name, value);
    auto [ec] = co_await ws->ws.async_accept(handshake, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
        if (upgrade->on_failed) upgrade->on_failed();
        co_return;
    }
    // From here on the connection belongs to its session.
    if (handoff.switched) handoff.switched();
    handoff.sessions->start(std::move(ws), std::move(upgrade->session));
}

void SessionTracker::start(std::shared_ptr<WebSocket::Impl> ws, WebSocketSession session) {
    {
        std::lock_guard lock(mu);
        ++running;
        std::erase_if(sockets, [](const auto& w) { return w.expired(); });
        sockets.push_back(ws);
    }
    // The thread may outlive the server; it keeps the tracker alive.
    std::thread([self = shared_from_this(), ws = std::move(ws), session = std::move(session)]() mutable {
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
            std::lock_guard lock(self->mu);
            --self->running;
        }
        self->cv.notify_all();
    }).detach();
}

void SessionTracker::stop_all() {
    std::unique_lock lock(mu);
    for (auto& w : sockets)
        if (auto s = w.lock()) s->close_now();
    // Sessions notice the stop within a moment; do not hang the exit on
    // one that does not.
    cv.wait_for(lock, std::chrono::seconds(3), [&] { return running == 0; });
}

} // namespace velmora::http
