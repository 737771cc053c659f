#pragma once
// Internal to the http module: the connection behind a WebSocket handle.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/headers.hpp"
#include "http/response.hpp"
#include "http/websocket.hpp"
#include "http/websocket_memory.hpp"

namespace velmora::http {

class WebSocketHost;

namespace ws_detail {

// The stream under Beast's websocket stream. Reads go straight to the
// socket. Every write (Beast's own: the handshake answer, pongs and close
// frames; and the connection's text frames) goes through the connection's
// one ordered queue, so frames never interleave and many small frames leave
// in one system call. Beast's writes complete once they have been written.
class FrameSocket {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;

    FrameSocket(boost::asio::ip::tcp::socket socket, WebSocket::Impl& owner)
        : socket_(std::move(socket)), owner_(&owner) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }
    WebSocket::Impl& owner() noexcept { return *owner_; }

    template <class Buffers, class Handler> auto async_read_some(const Buffers& buffers, Handler&& handler) {
        return socket_.async_read_some(buffers, std::forward<Handler>(handler));
    }

    template <class Buffers, class Handler> auto async_write_some(const Buffers& buffers, Handler&& handler);

private:
    boost::asio::ip::tcp::socket socket_;
    WebSocket::Impl* owner_;
};

// Beast's end of a close handshake, and of a connection failed for a
// protocol fault. Its own default for a server waits for the peer to close
// the TCP stream first; here the stream is closed as soon as the close frame
// has left (or after a short grace), and the read that failed ends at once,
// so the connection's end is not left to a client that keeps its socket open.
void teardown(boost::beast::role_type role, FrameSocket& socket, boost::system::error_code& ec);
template <class Handler> void async_teardown(boost::beast::role_type role, FrameSocket& socket, Handler&& handler);
void beast_close_socket(FrameSocket& socket);

} // namespace ws_detail

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
    using BeastDone = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

    Impl(boost::asio::ip::tcp::socket socket, std::shared_ptr<util::Executor> executor, std::string remote_ip,
         std::shared_ptr<WebSocketHost> host);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Answers the handshake, then calls on_open and reads until the end.
    void accept(boost::beast::http::request<boost::beast::http::empty_body> request, const UpgradeRequest& upgrade,
                const Headers& response_headers);

    void queue_text(std::string_view text);
    void flush() {
        if (opened && !ended) start_write();
    }
    bool sending() const { return writing || !queued.empty(); }
    void close();
    // The server's own end: the handler is done with, a close frame of this
    // code leaves after what is queued, and the stream closes within the
    // grace.
    void close(CloseCode code);
    // The server is stopping: end with Stopped and close with "going away".
    void stop();

    // From the frame socket.
    void write_from_beast(std::string bytes, BeastDone done);
    void teardown();
    void close_socket();

private:
    void read_next();
    void on_read(boost::system::error_code ec, std::size_t n);
    void start_write();
    void on_written(boost::system::error_code ec);
    void linger_then_close();
    void drain();
    // Closes the stream after the grace, unless it has closed by then.
    void arm_grace();
    // Queues the server's own close frame after what is queued.
    void send_close(CloseCode code);
    void end(WebSocketEnd why);

public:
    // Before the stream: the executor keeps the I/O thread's context (and
    // Beast's service in it) alive until the stream is gone.
    const std::shared_ptr<util::Executor> executor;
    const std::string remote_ip;
    boost::beast::websocket::stream<ws_detail::FrameSocket> ws;

private:
    std::shared_ptr<WebSocketHost> host_;
    // Counted among the connections of this I/O thread's write-buffer pool
    // until the socket closes (or the connection goes, wherever that is).
    WriteBufferLease buffer_lease_;
    std::shared_ptr<WebSocketHandler> handler_;
    // A read waits with this small buffer of the connection's own, not with
    // one sized for the largest message: most messages fit it whole. A longer
    // one is gathered in read_message_, given back once it has been handled.
    std::array<char, 256> read_chunk_;
    std::string read_message_;

    // The write queue: frames not yet handed to the socket, and the write
    // on its way; Beast's writes among them complete with their write. Both
    // buffers go back to the I/O thread's pool once everything queued has
    // left.
    std::string queued;
    std::vector<std::pair<BeastDone, std::size_t>> queued_done;
    std::string in_flight;
    std::vector<std::pair<BeastDone, std::size_t>> in_flight_done;
    bool writing = false;

    bool opened = false;             // the handshake answer has been written
    bool closing = false;            // a close frame is queued: no more text
    bool close_when_flushed = false; // teardown: close once the queue is empty
    bool ended = false;              // no more handler calls
    bool socket_closed = false;
    bool peer_close_refused = false; // the peer closed with a code no peer may send
    // The close frame is the server's own, unknown to Beast: Beast's read,
    // still running, is what takes the peer's answer and its end.
    bool own_close = false;
    std::optional<boost::asio::steady_timer> grace_timer;
};

namespace ws_detail {

template <class Buffers, class Handler> auto FrameSocket::async_write_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [](auto done, WebSocket::Impl* owner, const Buffers& b) {
            std::string bytes(boost::asio::buffer_size(b), '\0');
            boost::asio::buffer_copy(boost::asio::buffer(bytes), b);
            owner->write_from_beast(std::move(bytes), WebSocket::Impl::BeastDone(std::move(done)));
        },
        handler, owner_, buffers);
}

template <class Handler> void async_teardown(boost::beast::role_type, FrameSocket& socket, Handler&& handler) {
    socket.owner().teardown();
    boost::asio::post(socket.get_executor(),
                      boost::asio::append(std::forward<Handler>(handler), boost::system::error_code{}));
}

} // namespace ws_detail

} // namespace velmora::http
