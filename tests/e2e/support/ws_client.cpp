/*
 * Drives a WebSocket connection from a background thread while the test calls plain blocking
 * methods. Opening connects and completes the handshake on the caller's thread, and only then
 * starts the client's own thread, which runs the io_context. From there on, sends, pauses and
 * shutdowns are posted to that thread, so the stream is touched by it alone. Received texts, pongs
 * and the end state go back through fields guarded by a mutex, with a condition variable waking
 * waiters for texts and the end. Two helpers at the end build raw bytes for tests that speak the
 * protocol by hand.
 */
#include "support/ws_client.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

#include <thread>

namespace e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct WsClient::Impl {
    struct Write {
        enum class Kind { Text, Binary, Ping, Close };
        Kind kind;
        std::string data;
        // Read only for Close; the other kinds use `data`.
        std::uint16_t code = 1000;
    };

    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    // Keeps io.run() from returning while nothing is pending, for example when reading is paused
    // and no write is queued.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;

    // Shared with the test's thread:
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> texts;
    std::vector<std::string> pongs;
    bool ended = false;
    // Stays 0 when the stream ends without a close frame, such as on a reset or a plain end of
    // file.
    std::uint16_t close_code = 0;

    // The client's own thread only:
    beast::flat_buffer buffer;
    bool paused = false;
    bool reading = false;
    std::deque<Write> writes;
    // Owns the bytes of the write in progress. asio::buffer only points at them, so this must stay
    // untouched until the completion handler runs.
    std::optional<Write> current;

    // Reads one message, then calls itself from the handler, so at most one read is outstanding.
    // The pause flag is checked only between messages, so a read already waiting when a pause
    // arrives still delivers its message. Beast handles incoming pings, pongs and close frames as
    // part of reading, so these wait too while paused.
    void start_read() {
        if (paused) {
            reading = false;
            return;
        }
        reading = true;
        ws.async_read(buffer, [this](error_code ec, std::size_t) {
            if (ec) {
                std::lock_guard lock(mutex);
                ended = true;
                if (ec == websocket::error::closed) close_code = ws.reason().code;
                reading = false;
                cv.notify_all();
                return;
            }
            if (ws.got_text()) {
                std::lock_guard lock(mutex);
                texts.push_back(beast::buffers_to_string(buffer.data()));
                cv.notify_all();
            }
            // Runs for binary messages too, which are dropped; without it the next message would
            // be appended to this one.
            buffer.consume(buffer.size());
            start_read();
        });
    }

    void queue(Write w) {
        asio::post(io, [this, w = std::move(w)]() mutable {
            writes.push_back(std::move(w));
            // With a write in progress, its completion handler picks up the new entry. Starting a
            // second one here would overlap two writes on one stream, which Beast forbids.
            if (!current) write_next();
        });
    }

    void write_next() {
        if (writes.empty()) return;
        current = std::move(writes.front());
        writes.pop_front();
        // The variadic parameter lets one handler fit both writes, which also report a byte count,
        // and pings and closes, which report only an error. Errors are ignored, so after a failure
        // the rest of the queue is still tried in order.
        auto done = [this](error_code, auto&&...) {
            current.reset();
            write_next();
        };
        switch (current->kind) {
        case Write::Kind::Text:
        case Write::Kind::Binary:
            ws.text(current->kind == Write::Kind::Text);
            ws.async_write(asio::buffer(current->data), done);
            break;
        // The payload is passed as a C string, so it ends at the first NUL byte, and a control
        // frame holds at most 125 bytes.
        case Write::Kind::Ping: ws.async_ping(websocket::ping_data(current->data.c_str()), done); break;
        case Write::Kind::Close: ws.async_close(websocket::close_reason(current->code), done); break;
        }
    }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Returns null when the handshake fails or takes longer than 30 seconds, and fills `refusal`, if
// given, from the server's HTTP answer. Errors in opening, binding or connecting the socket throw
// instead.
std::unique_ptr<WsClient> WsClient::open(std::uint16_t port, const std::string& target, const Options& options,
                                         HttpResponse* refusal) {
    auto impl = std::make_unique<Impl>();
    auto& socket = impl->ws.next_layer();
    socket.open(tcp::v4());
    // Set before connecting, because TCP agrees on its window scaling during the connection
    // handshake.
    if (options.receive_buffer > 0)
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &options.receive_buffer,
                     sizeof options.receive_buffer);
    if (!options.source_ip.empty()) socket.bind(tcp::endpoint(asio::ip::make_address(options.source_ip), 0));
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    socket.set_option(tcp::no_delay(true));
    impl->ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
        for (const auto& [k, v] : headers) req.set(k, v);
    }));
    impl->ws.control_callback([p = impl.get()](websocket::frame_type kind, beast::string_view payload) {
        if (kind != websocket::frame_type::pong) return;
        std::lock_guard lock(p->mutex);
        p->pongs.emplace_back(payload);
    });

    websocket::response_type answer;
    // Still empty after the run means the time-out passed; a value holding no error means success.
    std::optional<error_code> result;
    impl->ws.async_handshake(answer, "127.0.0.1", target, [&](error_code ec) { result = ec; });
    impl->io.run_for(std::chrono::seconds(30));
    // An io_context that ran out of work stays stopped, and run() on the new thread would return
    // at once without this.
    impl->io.restart();
    if (!result || *result) {
        if (refusal) {
            refusal->status = answer.result_int();
            refusal->headers.clear();
            for (const auto& f : answer)
                refusal->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            refusal->body = answer.body();
        }
        return nullptr;
    }
    impl->work.emplace(asio::make_work_guard(impl->io));
    auto* p = impl.get();
    impl->thread = std::thread([p] { p->io.run(); });
    asio::post(p->io, [p] { p->start_read(); });
    return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

// Closing the socket makes the outstanding read and write fail, and releasing the work guard then
// lets run() return. Both must happen before the join, or it would wait forever. No close frame is
// sent.
WsClient::~WsClient() {
    auto* p = impl_.get();
    asio::post(p->io, [p] {
        error_code ec;
        p->ws.next_layer().close(ec);
    });
    p->work.reset();
    if (p->thread.joinable()) p->thread.join();
}

void WsClient::send_text(std::string text) { impl_->queue({Impl::Write::Kind::Text, std::move(text)}); }
void WsClient::send_binary(std::string bytes) { impl_->queue({Impl::Write::Kind::Binary, std::move(bytes)}); }
void WsClient::ping(std::string payload) { impl_->queue({Impl::Write::Kind::Ping, std::move(payload)}); }
void WsClient::close(std::uint16_t code) { impl_->queue({Impl::Write::Kind::Close, {}, code}); }

// Shuts down only the sending side, so messages from the server can still be read. It bypasses the
// write queue and does not wait for entries still in it.
void WsClient::end_stream() {
    auto* p = impl_.get();
    asio::post(p->io, [p] {
        error_code ec;
        p->ws.next_layer().shutdown(tcp::socket::shutdown_send, ec);
    });
}

// Texts that arrived before the stream ended are still handed out. Only a text ends the wait
// early; the end of the stream does not.
std::optional<std::string> WsClient::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->texts.empty(); })) return std::nullopt;
    std::string t = std::move(impl_->texts.front());
    impl_->texts.pop_front();
    return t;
}

// Takes texts off the queue until one satisfies `done`; the ones passed over, and the match
// itself, are gone afterwards. One deadline covers them all: with 500 ms and a first text after
// 200 ms, the next wait gets at most 300 ms.
bool WsClient::next_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        auto m = next(left);
        if (!m) return false;
        if (done(*m)) return true;
    }
}

std::size_t WsClient::pending() {
    std::lock_guard lock(impl_->mutex);
    return impl_->texts.size();
}

bool WsClient::wait_ended(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->ended; });
}

bool WsClient::ended() {
    std::lock_guard lock(impl_->mutex);
    return impl_->ended;
}

std::uint16_t WsClient::close_code() {
    std::lock_guard lock(impl_->mutex);
    return impl_->close_code;
}

std::vector<std::string> WsClient::pongs() {
    std::lock_guard lock(impl_->mutex);
    return impl_->pongs;
}

void WsClient::pause_reading() {
    auto* p = impl_.get();
    asio::post(p->io, [p] { p->paused = true; });
}

void WsClient::resume_reading() {
    auto* p = impl_.get();
    asio::post(p->io, [p] {
        p->paused = false;
        // If the read from before the pause is still waiting, it carries on by itself once the
        // flag is cleared; a second one would overlap it.
        if (!p->reading) p->start_read();
    });
}

// Encodes one client frame by hand, so tests can choose opcodes and FIN flags freely. The first
// byte holds FIN and the opcode: a final frame with opcode 1 gives 0x81.
std::string masked_frame(std::uint8_t opcode, const std::string& payload, bool fin) {
    std::string out;
    out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0F)));
    const std::size_t n = payload.size();
    // The 0x80 here marks the payload as masked, and the low seven bits give the length or select
    // a longer big-endian field. 5 bytes give 0x85; 300 give 0xFE 0x01 0x2C; 70000 give 0xFF and
    // eight length bytes ending in 01 11 70.
    if (n < 126) {
        out.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    // A fixed mask makes the output repeatable. It is sent before the payload and repeats every
    // four bytes, so 'H' (0x48) at index 0 becomes 0x7F.
    const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    for (unsigned char m : mask) out.push_back(static_cast<char>(m));
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return out;
}

// Extra headers are appended as given, so naming one that is already present sends it twice. The
// last CRLF is the blank line that ends the request head.
std::string upgrade_request(const std::string& target,
                            const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string r = "GET " + target +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
    return r + "\r\n";
}

} // namespace e2e
