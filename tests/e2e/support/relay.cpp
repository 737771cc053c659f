/*
 * Forwards bytes between clients on a loopback port and one PostgreSQL server, from a single
 * background thread. The constructor resolves the target, opens the listener and starts the thread
 * last; url() gives callers an address that leads through the relay. The test's thread steers the
 * loop through atomic flags alone, while the list of connections belongs to the loop. The
 * destructor has to join the thread before the listener and the shared state go away.
 */
#include "support/relay.hpp"

#include <libpq-fe.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace e2e {

namespace {

using namespace std::chrono_literals;

// The host and port a PostgreSQL URL names (the relay needs a TCP address).
std::pair<std::string, std::uint16_t> target_of(const std::string& url) {
    char* err = nullptr;
    // The returned array is the caller's to free and ends with an entry whose keyword is null. On
    // failure the result is null and err holds text that must be freed as well.
    PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
    if (!opts) {
        PQfreemem(err);
        throw std::runtime_error("the relay cannot read the URL " + url);
    }
    std::string host, port = "5432";
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
        std::string key = o->keyword;
        if (key == "host" && o->val) host = o->val;
        if (key == "port" && o->val && *o->val) port = o->val;
    }
    PQconninfoFree(opts);
    // A host that starts with a slash is the directory of a Unix socket, which has no TCP address
    // to relay to.
    if (host.empty() || host.front() == '/') throw std::runtime_error("the relay needs a TCP host in " + url);
    return {host, static_cast<std::uint16_t>(std::stoi(port))};
}

// Returns a connected socket, or -1 with nothing left open. inet_pton reads dotted IPv4 addresses
// and looks up no names, which is why localhost is translated by hand.
int connect_to(const std::string& host, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (fd < 0 || ::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &addr.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// send may take part of the data, so the loop goes on until all of it is handed over. It blocks
// while the receiver's buffers are full.
bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

} // namespace

// The URL, host, ports and listener are set before the thread starts and stay as they are while it
// runs, so they need no lock. pairs is touched by the loop alone.
struct FreezableRelay::Impl {
    std::string url;
    std::string host;
    std::uint16_t target_port = 0;
    int listener = -1;
    std::uint16_t port = 0;
    std::atomic<bool> frozen{false};
    std::atomic<bool> parked{false}; // the loop has seen the freeze
    std::atomic<bool> stop{false};
    std::atomic<std::chrono::milliseconds::rep> delay_ms{0};
    // Each pair: the server's side, then PostgreSQL's.
    std::vector<std::pair<int, int>> pairs;
    std::thread thread;

    void loop() {
        std::vector<char> buffer(64 * 1024);
        while (!stop) {
            // While frozen the loop neither polls nor reads. The sockets stay open, so the kernel
            // goes on buffering bytes and completing handshakes up to the listener's backlog. stop
            // is still checked about every 10 ms.
            if (frozen) {
                parked = true;
                std::this_thread::sleep_for(10ms);
                continue;
            }
            parked = false;
            // The listener has index 0 and pair i has 1 + 2i and 2 + 2i, so the second pair (i =
            // 1) uses 3 and 4. The forwarding below relies on this layout.
            std::vector<pollfd> fds{{listener, POLLIN, 0}};
            for (auto [a, b] : pairs) {
                fds.push_back({a, POLLIN, 0});
                fds.push_back({b, POLLIN, 0});
            }
            // The 20 ms time-out brings an idle loop back to check stop and frozen.
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (frozen) continue; // nothing more passes once frozen
            // The sleep holds up the whole round, so it delays all connections together and new
            // ones too.
            if (auto ms = delay_ms.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            std::vector<std::pair<int, int>> kept;
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                auto [a, b] = pairs[i];
                bool alive = true;
                for (auto [from, to, ev] :
                     {std::tuple{a, b, fds[1 + 2 * i].revents}, std::tuple{b, a, fds[2 + 2 * i].revents}}) {
                    // Without an event recv would block the whole relay. Hang-ups and errors also
                    // count as events: recv then returns 0 or less, which ends the pair.
                    if (!alive || ev == 0) continue;
                    ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
                    alive = n > 0 && write_all(to, buffer.data(), static_cast<std::size_t>(n));
                }
                if (alive) {
                    kept.emplace_back(a, b);
                } else {
                    ::close(a);
                    ::close(b);
                }
            }
            pairs = std::move(kept);
            // New connections are added after the forwarding, since pairs and fds must match index
            // by index until then; they are polled from the next round on.
            if (fds[0].revents & POLLIN) {
                int a = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (a >= 0) {
                    // If PostgreSQL cannot be reached, the client sees its connection closed.
                    int b = connect_to(host, target_port);
                    if (b >= 0) pairs.emplace_back(a, b);
                    else ::close(a);
                }
            }
        }
        for (auto [a, b] : pairs) {
            ::close(a);
            ::close(b);
        }
    }
};

FreezableRelay::FreezableRelay(const std::string& postgres_url) : impl_(std::make_unique<Impl>()) {
    impl_->url = postgres_url;
    std::tie(impl_->host, impl_->target_port) = target_of(postgres_url);
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listener, 128) != 0 ||
        ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("the relay cannot listen");
    impl_->port = ntohs(addr.sin_port);
    // Started last, when every field the loop reads is set. The thread keeps a raw pointer, which
    // stays valid because the destructor joins it before impl_ is freed.
    impl_->thread = std::thread([impl = impl_.get()] { impl->loop(); });
}

FreezableRelay::~FreezableRelay() {
    impl_->stop = true;
    impl_->thread.join();
    ::close(impl_->listener);
}

std::string FreezableRelay::url() const {
    // scheme://[user[:password]@]host[:port][/database][?parameters]
    const std::string& u = impl_->url;
    const auto start = u.find("://") + 3;
    const auto end = u.find_first_of("/?", start);
    const std::string authority = u.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto at = authority.rfind('@');
    const std::string user = at == std::string::npos ? "" : authority.substr(0, at + 1);
    return u.substr(0, start) + user + "127.0.0.1:" + std::to_string(impl_->port) +
           (end == std::string::npos ? "" : u.substr(end));
}

void FreezableRelay::freeze() {
    // Setting the flag is not enough, as the loop may be in the middle of a round. The wait for
    // parked is bounded at 5000 steps of 1 ms, so a loop stuck in a send cannot hang the test.
    impl_->frozen = true;
    // Once the loop has seen it, nothing more passes.
    for (int i = 0; i < 5000 && !impl_->parked; ++i) std::this_thread::sleep_for(1ms);
}

// What the kernel buffered during the freeze is forwarded once the loop resumes.
void FreezableRelay::thaw() { impl_->frozen = false; }

// Takes effect the next time the loop reads the value; 0 turns the delay off.
void FreezableRelay::delay(std::chrono::milliseconds each_round) { impl_->delay_ms = each_round.count(); }

} // namespace e2e
