#include "http/websocket.hpp"

#include <chrono>

#include "http/websocket_impl.hpp"

namespace velmora::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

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

WsReadResult WebSocket::read(std::optional<std::chrono::milliseconds> timeout) {
    auto& im = *impl_;
    std::lock_guard lock(im.read_mu);
    if (!im.pending_read) {
        if (!im.open.load()) return {WsReadResult::Status::Error, "connection is closed"};
        auto promise = std::make_shared<std::promise<WsReadResult>>();
        im.pending_read = promise->get_future();
        auto self = impl_;
        asio::post(im.ws.get_executor(), [self, promise] {
            self->ws.async_read(self->buffer, [self, promise](error_code ec, std::size_t n) {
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
                promise->set_value(std::move(r));
            });
        });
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

namespace {

enum class WriteKind { Text, Binary, Ping, Pong, Close };

bool write(const std::shared_ptr<WebSocket::Impl>& self, WriteKind kind, std::string_view payload,
           std::uint16_t code = 1000) {
    std::lock_guard lock(self->write_mu);
    if (!self->open.load() || self->server_stopped->load()) return false;
    auto promise = std::make_shared<std::promise<error_code>>();
    auto fut = promise->get_future();
    auto data = std::make_shared<std::string>(payload);
    asio::post(self->ws.get_executor(), [self, promise, data, kind, code] {
        auto done = [self, promise, data](error_code ec, auto&&...) { promise->set_value(ec); };
        switch (kind) {
        case WriteKind::Text:
        case WriteKind::Binary:
            self->ws.text(kind == WriteKind::Text);
            self->ws.async_write(asio::buffer(*data), done);
            break;
        case WriteKind::Ping:
        case WriteKind::Pong: {
            websocket::ping_data pd;
            pd.assign(data->data(), std::min(data->size(), pd.max_size()));
            if (kind == WriteKind::Ping) self->ws.async_ping(pd, done);
            else self->ws.async_pong(pd, done);
            break;
        }
        case WriteKind::Close: {
            websocket::close_reason reason(code);
            reason.reason.assign(data->data(), std::min<std::size_t>(data->size(), 123));
            self->ws.async_close(reason, done);
            break;
        }
        }
    });
    auto ec = wait(fut, *self->server_stopped);
    if (!ec || *ec) {
        if (kind != WriteKind::Close) self->open = false;
        return false;
    }
    return true;
}

} // namespace

bool WebSocket::send_text(std::string_view text) { return write(impl_, WriteKind::Text, text); }
bool WebSocket::send_binary(std::string_view bytes) { return write(impl_, WriteKind::Binary, bytes); }
bool WebSocket::ping(std::string_view payload) { return write(impl_, WriteKind::Ping, payload); }
bool WebSocket::pong(std::string_view payload) { return write(impl_, WriteKind::Pong, payload); }
bool WebSocket::close(std::uint16_t code, std::string_view reason) {
    return write(impl_, WriteKind::Close, reason, code);
}
bool WebSocket::is_open() const { return impl_->open.load() && !impl_->server_stopped->load(); }
const std::string& WebSocket::remote_ip() const { return impl_->remote_ip; }

} // namespace velmora::http
