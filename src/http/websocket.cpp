#include "http/websocket.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>

#include "http/server.hpp"
#include "http/websocket_accept.hpp"
#include "http/websocket_impl.hpp"
#include "http/websocket_memory.hpp"

namespace velmora::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// After the close frame of a close handshake, a protocol fault or the
// server's own end, the TCP stream is closed once the frame has left (and,
// for the server's own, the peer has answered), at the latest after this
// long: a peer that never reads or never answers holds nothing longer.
constexpr auto close_grace = std::chrono::seconds(1);
// A connection runs on its I/O thread alone, so each thread has a pool of
// its own and no lock. While a connection is busy, its write buffers are
// reused from one write to the next unless they have grown larger than the
// pool keeps; once everything queued has left they go back to the pool, so
// that an idle connection holds none.
thread_local WriteBufferPool write_buffers;
WriteBufferPool& thread_write_buffers() { return write_buffers; }

// How many upgraded connections must have closed (half of the most the
// server held, at least) before what they held is worth giving back.
constexpr std::size_t dropped_connections_min = 128;

// Runs tasks on one I/O thread of the server.
class IoThreadExecutor final : public util::Executor {
public:
    explicit IoThreadExecutor(std::shared_ptr<asio::io_context> context) : context_(std::move(context)) {}
    void post(std::function<void()> task) override { asio::post(*context_, std::move(task)); }

private:
    std::shared_ptr<asio::io_context> context_; // kept alive for late posts
};

// An unmasked text frame, as a server sends it.
void append_text_frame(std::string& out, std::string_view payload) {
    const std::size_t n = payload.size();
    out.push_back(static_cast<char>(0x81)); // FIN, text
    if (n < 126) {
        out.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    out.append(payload);
}

// A header the handler asks for in the 101 answer, unless it could change
// the answer's framing.
bool safe_field(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (char c : name)
        if (c <= 0x20 || c == ':' || c == 0x7F) return false;
    return value.find_first_of("\r\n") == std::string_view::npos && value.find('\0') == std::string_view::npos;
}

// The key of a handshake is the base64 text of a 16-byte nonce: 22
// characters of the base64 alphabet and the padding "==". The last of the
// 22 carries four bits beyond the 16 bytes; they are not judged (a decoder
// may ignore them), since the key is only ever hashed as the text it is.
bool is_websocket_key(std::string_view key) {
    if (key.size() != 24 || !key.ends_with("==")) return false;
    for (char c : key.substr(0, 22)) {
        const bool alphabet =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!alphabet) return false;
    }
    return true;
}

// Whether a peer may close with this code: one the protocol defines for a
// close frame (1000-1003, 1007-1014), or one of the ranges for libraries
// (3000-3999) and applications (4000-4999). The others are reserved, or
// mean a missing code and may never be sent.
bool close_code_allowed(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// The close frame of a connection failed for a protocol fault: 1002.
constexpr std::string_view protocol_error_close("\x88\x02\x03\xea", 4);

// An unmasked close frame with a code and no reason, as a server sends it.
std::string close_frame(CloseCode code) {
    const auto n = static_cast<std::uint16_t>(code);
    return {static_cast<char>(0x88), 2, static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
}

WebSocketEnd end_of_read(const error_code& ec) {
    if (ec == websocket::error::closed) return {WebSocketEnd::Kind::Closed, {}};
    if (ec == asio::error::eof || ec == bhttp::error::end_of_stream) return {WebSocketEnd::Kind::EndOfStream, {}};
    return {WebSocketEnd::Kind::ReadError, ec.message()};
}

} // namespace

namespace ws_detail {

void teardown(beast::role_type, FrameSocket& socket, error_code& ec) {
    socket.owner().close_socket();
    ec = {};
}

void beast_close_socket(FrameSocket& socket) { socket.owner().close_socket(); }

} // namespace ws_detail

WebSocket::Impl::Impl(tcp::socket socket, std::shared_ptr<util::Executor> exec, std::string ip,
                      std::shared_ptr<WebSocketHost> host)
    : executor(std::move(exec)), remote_ip(std::move(ip)), ws(std::move(socket), *this), host_(std::move(host)),
      // Made on the socket's I/O thread, whose pool the connection's writes use.
      buffer_lease_(thread_write_buffers, executor) {
    host_->started(this);
}

WebSocket::Impl::~Impl() {
    if (!socket_closed) host_->finished(this);
}

void WebSocket::Impl::accept(bhttp::request<bhttp::empty_body> request, const UpgradeRequest& upgrade,
                             const Headers& response_headers) {
    handler_ = upgrade.handler;
    if (upgrade.options.send_buffer_bytes > 0) {
        error_code ec; // a refusal leaves the system's sizing
        ws.next_layer().socket().set_option(
            asio::socket_base::send_buffer_size(static_cast<int>(upgrade.options.send_buffer_bytes)), ec);
    }
    ws.read_message_max(upgrade.options.max_message_size);
    websocket::permessage_deflate no_deflate;
    no_deflate.server_enable = false;
    ws.set_option(no_deflate);
    // No idle time-out and no keep-alive pings: a quiet connection stays.
    ws.set_option(
        websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    // Beast fails the connection itself on most close codes no peer may
    // send, but takes those from 5000 on and would echo them. Such a close
    // is noted here, before Beast answers it; its answer then becomes the
    // close of a failed connection (write_from_beast, on_read).
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
        const std::uint16_t code = ws.reason().code;
        if (kind == websocket::frame_type::close && code != websocket::close_code::none && !close_code_allowed(code))
            peer_close_refused = true;
    });
    ws.set_option(websocket::stream_base::decorator([headers = response_headers](websocket::response_type& r) {
        for (const auto& [name, value] : headers)
            if (safe_field(name, value)) r.set(name, value);
    }));
    auto self = shared_from_this();
    ws.async_accept(request, [self](error_code ec) {
        if (ec) {
            self->ended = true;
            auto handler = std::move(self->handler_);
            if (handler) handler->on_switch_failed();
            self->close_socket();
            return;
        }
        self->opened = true;
        if (auto handler = self->handler_) handler->on_open(WebSocket(self));
        if (!self->ended) self->read_next();
    });
    // The answer has been made by now; the copy of its headers would
    // otherwise stay with the connection for its whole life.
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
}

void WebSocket::Impl::read_next() {
    ws.async_read_some(asio::buffer(read_chunk_),
                       [self = shared_from_this()](error_code ec, std::size_t n) { self->on_read(ec, n); });
}

void WebSocket::Impl::on_read(error_code ec, std::size_t n) {
    if (ended) {
        // After the server's own close frame the read goes on, unseen by
        // the handler, until the peer's answer or its end closes the stream.
        if (ec) close_socket();
        else if (own_close && !socket_closed) read_next();
        return;
    }
    if (ec) {
        if (ec == websocket::error::closed && peer_close_refused) ec = websocket::error::bad_close_code;
        end(end_of_read(ec));
        // After a close frame the stream goes once the frame has left.
        if (!close_when_flushed) close_socket();
        return;
    }
    std::string_view bytes(read_chunk_.data(), n);
    if (!ws.is_message_done()) {
        read_message_.append(bytes); // the message limit bounds it
        read_next();
        return;
    }
    if (!read_message_.empty()) {
        read_message_.append(bytes);
        bytes = read_message_;
    }
    // A copy of the handle: the handler may close the connection meanwhile.
    if (auto handler = handler_) {
        if (ws.got_text()) handler->on_text(bytes);
        else handler->on_binary(bytes);
    }
    std::string().swap(read_message_);
    // The handler's own close frame, sent from this call, is answered by
    // the peer: the read goes on to take the answer.
    if (!ended || (own_close && !socket_closed)) read_next();
}

void WebSocket::Impl::queue_text(std::string_view text) {
    if (ended || closing || socket_closed) return;
    if (queued.capacity() < WriteBufferPool::first_buffer_bytes) {
        if (queued.empty()) queued = write_buffers.take();
        if (queued.capacity() < WriteBufferPool::first_buffer_bytes)
            queued.reserve(WriteBufferPool::first_buffer_bytes);
    }
    append_text_frame(queued, text);
}

void WebSocket::Impl::write_from_beast(std::string bytes, BeastDone done) {
    const std::size_t n = bytes.size();
    // Nothing follows a close frame: not Beast's echo of the peer's answer
    // to the server's own close, nor a pong. Done at once, as if written.
    if (socket_closed || closing) {
        const auto result = socket_closed ? error_code(asio::error::operation_aborted) : error_code{};
        asio::post(ws.get_executor(),
                   [done = std::move(done), result, n]() mutable { std::move(done)(result, result ? 0 : n); });
        return;
    }
    // After the handshake every write of Beast's is one whole frame.
    const bool close_frame = opened && n > 0 && (static_cast<unsigned char>(bytes[0]) & 0x0F) == 0x8;
    // Beast's echo of a close code that is not allowed.
    if (close_frame && peer_close_refused) bytes.assign(protocol_error_close);
    queued.append(bytes);
    if (close_frame) {
        closing = true;
        // Completed at once: Beast goes on to its teardown and ends its read,
        // so the connection's end is known now, not once the peer has read
        // the frame.
        asio::post(ws.get_executor(), [done = std::move(done), n]() mutable { std::move(done)(error_code{}, n); });
    } else {
        queued_done.emplace_back(std::move(done), n);
    }
    start_write();
}

void WebSocket::Impl::start_write() {
    if (writing || queued.empty() || socket_closed) return;
    in_flight.clear();
    in_flight.swap(queued);
    in_flight_done.swap(queued_done);
    writing = true;
    asio::async_write(ws.next_layer().socket(), asio::buffer(in_flight),
                      [self = shared_from_this()](error_code ec, std::size_t) { self->on_written(ec); });
}

void WebSocket::Impl::on_written(error_code ec) {
    writing = false;
    // Before the completions below, which may start the next write from it.
    if (in_flight.capacity() > WriteBufferPool::kept_buffer_bytes) std::string().swap(in_flight);
    auto done = std::move(in_flight_done);
    in_flight_done.clear();
    for (auto& [d, n] : done) std::move(d)(ec, ec ? 0 : n);
    if (ec) {
        auto failed = std::move(queued_done);
        queued_done.clear();
        queued.clear();
        for (auto& [d, n] : failed) std::move(d)(ec, 0);
        end({WebSocketEnd::Kind::WriteError, ec.message()});
        close_socket();
        return;
    }
    // A completion above (the handshake's, say) may have started the next write.
    if (writing) return;
    if (!queued.empty()) {
        start_write();
        return;
    }
    // Everything has left: the buffers go to the pool, the queue's too (the
    // one before the last write's).
    write_buffers.give(in_flight);
    write_buffers.give(queued);
    if (close_when_flushed) {
        linger_then_close();
        return;
    }
    if (opened && !ended) {
        if (auto handler = handler_) handler->on_sent();
    }
}

void WebSocket::Impl::teardown() {
    // The peer has answered the server's own close: the read that took the
    // answer closes the stream as it ends.
    if (own_close) return;
    close_when_flushed = true;
    arm_grace();
    if (!writing && queued.empty()) linger_then_close();
}

void WebSocket::Impl::arm_grace() {
    // However the peer behaves, the stream goes after the grace.
    if (grace_timer) return;
    grace_timer.emplace(ws.get_executor());
    grace_timer->expires_after(close_grace);
    grace_timer->async_wait([self = shared_from_this()](error_code ec) {
        if (!ec) self->close_socket();
    });
}

void WebSocket::Impl::linger_then_close() {
    // The close frame has left: stop sending and take what the peer still
    // sends (its own close frame) until it ends its side, so that it reads
    // our frame rather than a reset.
    error_code ec;
    ws.next_layer().socket().shutdown(tcp::socket::shutdown_send, ec);
    // After the server's own close Beast's read is still on its way: it is
    // the drain.
    if (!own_close) drain();
}

void WebSocket::Impl::drain() {
    if (socket_closed) return;
    ws.next_layer().socket().async_read_some(asio::buffer(read_chunk_),
                                             [self = shared_from_this()](error_code ec, std::size_t) {
                                                 if (ec) self->close_socket();
                                                 else self->drain();
                                             });
}

void WebSocket::Impl::close_socket() {
    if (socket_closed) return;
    socket_closed = true;
    if (grace_timer) grace_timer->cancel();
    error_code ec;
    auto& s = ws.next_layer().socket();
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
    // On the socket's I/O thread, as every socket operation: its last
    // closed connection empties its pool.
    buffer_lease_.release();
    // A closed connection has nothing left for shutdown to end, even while
    // its handler still holds the handle.
    host_->finished(this);
}

void WebSocket::Impl::end(WebSocketEnd why) {
    if (ended) return;
    ended = true;
    // Dropped here, not in the handler's own call: it may hold this
    // connection's handle, and the two must not keep each other alive.
    auto handler = std::move(handler_);
    if (handler && opened) handler->on_end(why);
}

void WebSocket::Impl::close() {
    ended = true;
    handler_.reset(); // the caller holds its own reference while it runs
    close_socket();
}

void WebSocket::Impl::close(CloseCode code) {
    if (ended || socket_closed) return;
    ended = true;
    handler_.reset(); // the caller holds its own reference while it runs
    send_close(code);
}

void WebSocket::Impl::send_close(CloseCode code) {
    if (socket_closed) return;
    if (closing) {
        // A close frame of Beast's is on its way already.
        arm_grace();
        return;
    }
    if (!opened) {
        // The handshake answer is still on its way: there is no WebSocket
        // yet to close.
        close_socket();
        return;
    }
    own_close = true;
    closing = true;
    close_when_flushed = true;
    queued.append(close_frame(code));
    arm_grace();
    start_write();
}

void WebSocket::Impl::stop() {
    end({WebSocketEnd::Kind::Stopped, {}});
    send_close(CloseCode::GoingAway);
}

void WebSocket::queue_text(std::string_view text) { impl_->queue_text(text); }
void WebSocket::flush() { impl_->flush(); }
bool WebSocket::sending() const { return impl_->sending(); }
void WebSocket::close() { impl_->close(); }
void WebSocket::close(CloseCode code) { impl_->close(code); }
const std::shared_ptr<util::Executor>& WebSocket::executor() const { return impl_->executor; }
const std::string& WebSocket::remote_ip() const { return impl_->remote_ip; }

WebSocketHost::WebSocketHost(const std::vector<std::shared_ptr<asio::io_context>>& io_threads,
                             std::function<void()> on_dropped)
    : on_dropped_(std::move(on_dropped)), drops_(dropped_connections_min) {
    for (const auto& context : io_threads)
        executors_.emplace_back(context.get(), std::make_shared<IoThreadExecutor>(context));
}

std::shared_ptr<util::Executor> WebSocketHost::executor_of(const asio::any_io_executor& stream_executor) const {
    const asio::execution_context* context = &asio::query(stream_executor, asio::execution::context);
    for (const auto& [c, executor] : executors_)
        if (c == context) return executor;
    return nullptr;
}

void WebSocketHost::started(WebSocket::Impl* connection) {
    util::MutexLock lock(mutex_);
    if (live_.insert(connection).second) drops_.opened();
}

void WebSocketHost::finished(WebSocket::Impl* connection) {
    bool dropped = false;
    {
        util::MutexLock lock(mutex_);
        if (live_.erase(connection)) dropped = drops_.closed();
    }
    all_gone_.notify_all();
    if (dropped && on_dropped_) on_dropped_();
}

std::size_t WebSocketHost::stop_all(std::chrono::milliseconds timeout) {
    util::MutexLock lock(mutex_);
    for (WebSocket::Impl* c : live_) {
        // A connection being destroyed waits for this lock in finished();
        // it is no longer reachable through its weak handle.
        if (auto strong = c->weak_from_this().lock()) c->executor->post([strong] { strong->stop(); });
    }
    // Connections notice within a moment; do not hang the exit on one that
    // does not.
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (!live_.empty())
        if (!all_gone_.wait_until(mutex_, give_up)) break;
    return live_.size();
}

// ---- the switch from HTTP

std::optional<Response> websocket_handshake_refusal(const Request& req) {
    if (req.method != "GET") return Response::text(405, "Request method must be `GET`");
    if (req.version < 11) return Response::text(400, "WebSocket upgrade requires HTTP/1.1");
    auto connection = req.headers.get("connection");
    if (!connection || !header_has_token(*connection, "upgrade"))
        return Response::text(400, "Connection header did not include 'upgrade'");
    auto upgrade = req.headers.get("upgrade");
    if (!upgrade || !header_has_token(*upgrade, "websocket"))
        return Response::text(400, "`Upgrade` header did not include 'websocket'");
    // Either refusal names the version this server speaks.
    auto version_refusal = [](std::string text) {
        Response r = Response::text(400, std::move(text));
        r.headers.set("sec-websocket-version", "13");
        return r;
    };
    const auto versions = req.headers.get_all("sec-websocket-version");
    // Two of them leave the version to whichever one a reader takes.
    if (versions.size() > 1) return version_refusal("more than one `Sec-WebSocket-Version` header");
    if (versions.empty() || versions.front() != "13")
        return version_refusal("`Sec-WebSocket-Version` header did not include '13'");
    auto key = req.headers.get("sec-websocket-key");
    if (!key || key->empty()) return Response::text(400, "`Sec-WebSocket-Key` header missing");
    if (!is_websocket_key(*key)) return Response::text(400, "`Sec-WebSocket-Key` header is not base64 of 16 bytes");
    return std::nullopt;
}

void accept_websocket(WebSocketHost& host, tcp::socket socket, const Request& req, const UpgradeRequest& upgrade,
                      const Headers& response_headers, std::string remote_ip) {
    auto executor = host.executor_of(socket.get_executor());
    // The handshake as the client sent it.
    bhttp::request<bhttp::empty_body> handshake;
    handshake.method_string(req.method);
    handshake.target(req.target);
    handshake.version(req.version);
    for (const auto& [name, value] : req.headers) handshake.insert(name, value);
    auto connection = std::make_shared<WebSocket::Impl>(std::move(socket), std::move(executor), std::move(remote_ip),
                                                        host.shared_from_this());
    connection->accept(std::move(handshake), upgrade, response_headers);
}

} // namespace velmora::http
