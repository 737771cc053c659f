/*
 * Speaks HTTP over a plain loopback socket, leaving the caller in charge of the exact bytes and
 * their timing. All receiving goes through fill(), which appends to pending_ and sets eof_ when
 * the stream ends; the reading methods consume pending_ before they wait for more. Bytes that
 * follow one response therefore stay available for the next read. The free functions build request
 * text for write() and probe whether a port accepts connections.
 */
#include "support/raw_client.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace e2e {

namespace bhttp = boost::beast::http;
using clock_type = std::chrono::steady_clock;

namespace {

// Returns a connected socket that the caller must close, or -1 with nothing left open. A
// receive_buffer of 0 keeps the system's default size.
int connect_loopback(std::uint16_t port, int receive_buffer = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Clamped at 0 because poll takes a negative time-out as "wait for ever": 3 ms past the deadline
// gives 0, not -3.
int remaining_ms(clock_type::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

} // namespace

RawClient::RawClient(std::uint16_t port, int receive_buffer) : fd_(connect_loopback(port, receive_buffer)) {
    if (fd_ < 0) throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
}

// After abort() fd_ is -1, so a descriptor number that has since been reused is not closed here.
RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawClient::write(std::string_view bytes, std::chrono::milliseconds timeout) {
    // One deadline covers the whole call, so a server that takes a few bytes at a time cannot
    // extend it.
    auto deadline = clock_type::now() + timeout;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that would end
        // the test process; MSG_DONTWAIT leaves the waiting to poll, which has a time-out.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            // A server that has stopped reading must not hang the test.
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
            continue;
        }
        // send may take fewer bytes than offered: if it takes 4 of 10, the loop goes on with the
        // other 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool RawClient::fill(std::chrono::milliseconds timeout) {
    if (eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A result of 0 is the orderly end and a negative one an error such as a reset; both count as
    // the end of the stream. A time-out returned earlier and left eof_ unset.
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::optional<HttpResponse> RawClient::read_response(std::chrono::milliseconds timeout, bool head_request) {
    auto deadline = clock_type::now() + timeout;
    bhttp::response_parser<bhttp::string_body> parser;
    // No limit on the body size. Eager parsing lets one put() go on from the headers into the
    // body, and skip() stops a HEAD answer from waiting for the body its Content-Length announces.
    parser.body_limit(boost::none);
    parser.eager(true);
    parser.skip(head_request);
    while (!parser.is_done()) {
        if (!pending_.empty()) {
            boost::beast::error_code ec;
            std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
            // Only what the parser consumed is removed, so the start of a following response stays
            // in pending_.
            pending_.erase(0, used);
            // need_more just means that the bytes so far end in the middle of an element; the loop
            // then goes on to fill().
            if (ec && ec != bhttp::error::need_more) return std::nullopt;
            if (!ec && used > 0) continue;
        }
        if (parser.is_done()) break;
        if (!fill(std::chrono::milliseconds(remaining_ms(deadline)))) {
            if (!eof_ || !parser.got_some()) return std::nullopt; // time-out, or closed before an answer
            boost::beast::error_code ec;
            // A response with neither a length nor chunked framing ends with the connection, and
            // put_eof completes it. One that was cut short fails here instead.
            parser.put_eof(ec);
            if (ec || !parser.is_done()) return std::nullopt;
        }
    }
    auto res = parser.release();
    HttpResponse out;
    out.status = res.result_int();
    for (auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = std::move(res.body());
    return out;
}

std::string RawClient::read_some(std::size_t max, std::chrono::milliseconds timeout) {
    // Waits only when nothing is buffered. With 10 bytes pending and max 4, the call returns 4 at
    // once and keeps 6.
    if (pending_.empty()) fill(timeout);
    std::string out = pending_.substr(0, max);
    pending_.erase(0, out.size());
    return out;
}

bool RawClient::wait_closed(std::chrono::milliseconds timeout) {
    auto deadline = clock_type::now() + timeout;
    while (!eof_) {
        // A successful fill means data arrived, so the loop goes on; a failed one without eof_
        // means the time ran out.
        if (!fill(std::chrono::milliseconds(remaining_ms(deadline))) && !eof_) return false;
    }
    return true;
}

void RawClient::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

void RawClient::abort() {
    // Lingering switched on with a time of 0 makes close drop unsent data and send a reset.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
}

std::string raw_request(std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

std::string raw_json_post(std::string_view target, const std::string& token, std::string_view body) {
    return raw_request("POST", target,
                       {{"Authorization", "Bearer " + token},
                        {"Content-Type", "application/json"},
                        {"Content-Length", std::to_string(body.size())}},
                       body);
}

// The kernel completes the handshake for a listening socket, so true means that something listens,
// not that it has called accept.
bool can_connect(std::uint16_t port) {
    int fd = connect_loopback(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

} // namespace e2e
