// Writing answers: the head and an in-memory body in one write, a file body
// in pieces of at most 64 KiB read as they are sent. Every write has a
// deadline without progress, so a client that stops reading is let go and
// what it held (a descriptor, one buffer) comes back.

#include <boost/asio/buffer.hpp>

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "http/connection.hpp"
#include "http/response_head.hpp"
#include "log/log.hpp"

namespace velmora::http {

namespace asio = boost::asio;
using net::error_code;
using net::use_tuple;

namespace {

constexpr std::string_view log_target = "velmora::http::server";
// The most a file answer holds in memory at a time.
constexpr std::size_t file_piece = 64 * 1024;

using Buffers = ConnectionState::Buffers;

// Write all bytes; false when the connection failed or the client took none
// of them for the write time-out.
asio::awaitable<bool> write_all(ConnectionState& conn, Buffers buffers) {
    std::size_t left = buffers[0].size() + buffers[1].size();
    while (left > 0) {
        auto [ec, n] = co_await conn.write_some(buffers, conn.server.opts.write_timeout);
        if (ec) {
            if (ec == asio::error::timed_out)
                log::debug(log_target, "answer not taken within the write time-out, connection ended",
                           {{"peer", conn.remote_ip}});
            co_return false;
        }
        left -= n;
        for (auto& b : buffers) {
            std::size_t used = std::min(n, b.size());
            b += used;
            n -= used;
        }
    }
    co_return true;
}

// The piece buffer of one file answer. Mapped on its own rather than taken
// from the heap, so its memory goes back to the system as soon as the
// answer ends, however many slow readers there were.
class PieceBuffer {
public:
    PieceBuffer() {
        void* p = ::mmap(nullptr, file_piece, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        data_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
    }
    ~PieceBuffer() {
        if (data_) ::munmap(data_, file_piece);
    }
    PieceBuffer(const PieceBuffer&) = delete;
    PieceBuffer& operator=(const PieceBuffer&) = delete;
    char* data() const { return data_; }

private:
    char* data_;
};

// Read the next piece of the file: from the page cache on this thread when
// it is there (no hand-off), else on the blocking pool. <= 0 when the file
// failed or ended early.
asio::awaitable<ssize_t> read_piece(ConnectionState& conn, int fd, char* data, std::size_t want, std::uint64_t offset) {
    iovec iov{data, want};
    ssize_t got = ::preadv2(fd, &iov, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    if (got > 0) co_return got;
    if (got < 0 && errno != EAGAIN && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) co_return got;
    got = co_await run_blocking<ssize_t>(
        conn.server.pool, [fd, data, want, offset] { return ::pread(fd, data, want, static_cast<off_t>(offset)); });
    co_return got;
}

asio::awaitable<bool> write_file(ConnectionState& conn, const std::string& head, Response& res) {
    PieceBuffer piece;
    char* const data = piece.data();
    if (!data) co_return false;
    std::uint64_t offset = res.file->offset, left = res.file->length;
    const int fd = res.file->file->fd();
    Buffers out{asio::buffer(head), asio::const_buffer()};
    // The head goes out together with the first piece.
    do {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, file_piece));
        std::size_t got = 0;
        if (want > 0) {
            ssize_t n = co_await read_piece(conn, fd, data, want, offset);
            // The file shrank or failed: the announced length cannot be kept.
            if (n <= 0) co_return false;
            got = static_cast<std::size_t>(n);
        }
        out[1] = asio::const_buffer(data, got);
        if (!co_await write_all(conn, out)) co_return false;
        out[0] = asio::const_buffer();
        offset += got;
        left -= got;
    } while (left > 0);
    if (res.on_stream_end) res.on_stream_end();
    co_return true;
}

} // namespace

asio::awaitable<bool> write_response(ConnectionState& conn, Response& res, bool head_request, bool keep_alive,
                                     unsigned version) {
    auto head = serialize_head(res, keep_alive, version);
    if (!head) {
        // Never drop the connection without an answer: the handler made a
        // header that cannot go out.
        log::error(log_target, "answer could not be sent", {{"status", res.status}, {"error", head.error()}});
        res = Response::text(500, "Internal Server Error");
        head = serialize_head(res, keep_alive, version);
    }
    const bool send_body = status_has_body(res.status) && !head_request;
    if (res.file && send_body) co_return co_await write_file(conn, *head, res);
    // HEAD, 204, 304: the declared length stays, no body follows.
    Buffers out{asio::buffer(*head), send_body ? asio::buffer(res.body) : asio::const_buffer()};
    co_return co_await write_all(conn, out);
}

asio::awaitable<void> write_refusal(ConnectionState& conn, const Refusal& refusal, unsigned version) {
    Response res = Response::text(refusal.status, refusal.text);
    co_await write_response(conn, res, false, false, version);
}

asio::awaitable<bool> write_continue(ConnectionState& conn) {
    static constexpr std::string_view line = "HTTP/1.1 100 Continue\r\n\r\n";
    Buffers out{asio::buffer(line.data(), line.size()), asio::const_buffer()};
    co_return co_await write_all(conn, out);
}

asio::awaitable<void> lingering_close(ConnectionState& conn) {
    error_code ec;
    conn.socket.shutdown(net::tcp::socket::shutdown_send, ec);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<char> sink(16 * 1024);
    char* const data = sink.data();
    const std::size_t size = sink.size();
    for (;;) {
        const auto left = give_up - std::chrono::steady_clock::now();
        auto [rec, n] = co_await conn.read_some(
            asio::buffer(data, size), std::min<std::chrono::steady_clock::duration>(left, std::chrono::seconds(2)));
        (void)n;
        if (rec) break;
    }
}

} // namespace velmora::http
