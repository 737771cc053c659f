#include "http/websocket.hpp"

#include <chrono>

#include "http/websocket_impl.hpp"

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

} // namespace velmora::http
