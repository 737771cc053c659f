#pragma once
// A small chat-completions server of our own on loopback: it records every
// request it receives, byte for byte, and answers from a script. Plain HTTP,
// or TLS with a certificate the test made. Used by the HTTP client's unit
// tests and by the end-to-end tests of the advice route.
//
// Header-only so that a unit test, which compiles one source file, can use it
// as well.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fake {

struct Received {
    std::string raw;      // the whole request as it arrived: head and body
    std::string head;     // request line and fields, up to the blank line
    std::string body;
    int connection = 0;   // which accepted connection carried it (0, 1, ...)
};

// What the server does with one request.
struct Reply {
    enum class Kind { Send, Stall, Close };
    Kind kind = Kind::Send;
    std::string bytes;    // for Send: the whole answer as written

    static Reply send(std::string bytes) { return {Kind::Send, std::move(bytes)}; }
    // Reads the request and never answers (until the server goes).
    static Reply stall() { return {Kind::Stall, {}}; }
    // Reads the request and closes the connection without a word.
    static Reply close() { return {Kind::Close, {}}; }

    // A complete answer with Content-Length.
    static Reply status(unsigned code, std::string_view phrase, std::string body,
                        std::string_view content_type = "application/json") {
        std::string out = "HTTP/1.1 " + std::to_string(code) + " " + std::string(phrase) + "\r\n";
        out += "Content-Type: " + std::string(content_type) + "\r\n";
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return send(std::move(out));
    }
    static Reply completion(std::string_view content) {
        std::string escaped;
        for (char c : content) {
            if (c == '"' || c == '\\') escaped += '\\';
            if (c == '\n') {
                escaped += "\\n";
                continue;
            }
            escaped += c;
        }
        return status(
            200, "OK",
            R"({"id":"cmpl-1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":")" +
                escaped + R"("},"finish_reason":"stop"}]})");
    }
};

class FakeProvider {
public:
    // tls: a server context with certificate and key loaded, or null.
    explicit FakeProvider(SSL_CTX* tls = nullptr) : tls_(tls) {
        if (tls_) SSL_CTX_up_ref(tls_);
        // TLS writes to a peer that has gone must fail, not end the process.
        ::signal(SIGPIPE, SIG_IGN);
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 128);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~FakeProvider() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        }
        ::shutdown(listen_fd_, SHUT_RDWR);
        cv_.notify_all();
        acceptor_.join();
        for (auto& t : workers_) t.join();
        ::close(listen_fd_);
        if (tls_) SSL_CTX_free(tls_);
    }

    FakeProvider(const FakeProvider&) = delete;
    FakeProvider& operator=(const FakeProvider&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base_url(std::string_view path = "/v1") const {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

    // Answers for the next requests, in order; after them every request gets
    // the default answer.
    void script(std::vector<Reply> replies) {
        std::lock_guard lock(mutex_);
        for (auto& r : replies) script_.push_back(std::move(r));
    }
    void set_default(Reply reply) {
        std::lock_guard lock(mutex_);
        default_ = std::move(reply);
    }

    std::vector<Received> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::size_t request_count() const {
        std::lock_guard lock(mutex_);
        return received_.size();
    }
    int connection_count() const { return connections_.load(); }

    // Waits until at least n requests have arrived; false after the time-out.
    bool wait_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
    }

private:
    void accept_loop() {
        while (!stopping_) {
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) {
                if (stopping_) return;
                continue;
            }
            int id = connections_++;
            std::lock_guard lock(mutex_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            open_fds_.push_back(fd);
            workers_.emplace_back([this, fd, id] { serve(fd, id); });
        }
    }

    struct Stream {
        int fd;
        SSL* ssl = nullptr;
        long read(char* buf, std::size_t n) {
            if (ssl) {
                int r = SSL_read(ssl, buf, static_cast<int>(n));
                return r > 0 ? r : (SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
            }
            return ::recv(fd, buf, n, 0);
        }
        bool write(std::string_view bytes) {
            while (!bytes.empty()) {
                long w = ssl ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                             : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (w <= 0) return false;
                bytes.remove_prefix(static_cast<std::size_t>(w));
            }
            return true;
        }
    };

    void serve(int fd, int id) {
        Stream s{fd};
        if (tls_) {
            s.ssl = SSL_new(tls_);
            SSL_set_fd(s.ssl, fd);
            if (SSL_accept(s.ssl) != 1) {
                finish(s);
                return;
            }
        }
        std::string pending;
        char buf[16384];
        while (!stopping_) {
            // One request: head up to the blank line, then Content-Length bytes.
            std::size_t head_end;
            while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
                long n = s.read(buf, sizeof buf);
                if (n <= 0) return finish(s);
                pending.append(buf, static_cast<std::size_t>(n));
            }
            std::string head = pending.substr(0, head_end + 2);
            std::size_t length = 0;
            if (auto p = lower(head).find("\r\ncontent-length:"); p != std::string::npos)
                length = std::stoul(head.substr(p + 17));
            while (pending.size() < head_end + 4 + length) {
                long n = s.read(buf, sizeof buf);
                if (n <= 0) return finish(s);
                pending.append(buf, static_cast<std::size_t>(n));
            }
            Received r{pending.substr(0, head_end + 4 + length), head, pending.substr(head_end + 4, length), id};
            pending.erase(0, head_end + 4 + length);
            Reply reply;
            {
                std::lock_guard lock(mutex_);
                received_.push_back(std::move(r));
                if (!script_.empty()) {
                    reply = std::move(script_.front());
                    script_.pop_front();
                } else {
                    reply = default_;
                }
            }
            cv_.notify_all();
            if (reply.kind == Reply::Kind::Close) return finish(s);
            if (reply.kind == Reply::Kind::Stall) {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return stopping_.load(); });
                lock.unlock();
                return finish(s);
            }
            if (!s.write(reply.bytes)) return finish(s);
        }
        finish(s);
    }

    void finish(Stream& s) {
        if (s.ssl) {
            SSL_shutdown(s.ssl);
            SSL_free(s.ssl);
        }
        std::lock_guard lock(mutex_);
        std::erase(open_fds_, s.fd);
        ::close(s.fd);
    }

    static std::string lower(std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return s;
    }

    SSL_CTX* tls_ = nullptr;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::thread> workers_;
    std::vector<int> open_fds_;
    std::deque<Reply> script_;
    Reply default_ = Reply::completion("Hallo!");
    std::vector<Received> received_;
};

} // namespace fake
