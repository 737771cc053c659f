// The listening socket and the accept loop, which hands each connection to
// an I/O thread in turn.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/resource.h>

#include <chrono>

#include "http/server_core.hpp"
#include "log/log.hpp"

namespace velmora::http {

namespace asio = boost::asio;
using net::error_code;
using net::tcp;
using net::use_tuple;

namespace {

constexpr std::string_view log_target = "velmora::http::server";

// Out of descriptors or kernel memory: a burst that passes as connections
// end, so the loop waits a little (longer the longer it lasts) and tries
// again, logging once per burst.
bool is_exhaustion(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec.value() == ENFILE;
}

// Give a connection to its I/O thread.
void hand_over(const std::shared_ptr<Server::Impl>& self, std::size_t w, tcp::socket socket) {
    self->connection_started();
    // Answers are small and written whole; do not let them wait for the
    // client's delayed acknowledgement.
    error_code nd;
    socket.set_option(tcp::no_delay(true), nd);
    asio::co_spawn(*self->workers[w], run_connection(self, w, std::move(socket)), asio::detached);
}

// At the stop: the connections the system has taken but the loop not yet,
// whose clients may have sent their requests already, are handed over too
// (each is served when its request has come, else closed) rather than reset
// with the listening socket. As many as the backlog holds: clients that go
// on connecting do not keep the stop going.
void take_the_waiting(const std::shared_ptr<Server::Impl>& self, tcp::acceptor& acceptor, std::size_t& next) {
    error_code ec;
    acceptor.non_blocking(true, ec);
    for (int taken = 0; !ec && acceptor.is_open() && taken < asio::socket_base::max_listen_connections; ++taken) {
        const std::size_t w = next++ % self->workers.size();
        tcp::socket socket(self->workers[w]->get_executor());
        acceptor.accept(socket, ec);
        if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) {
            ec = {};
            continue;
        }
        if (!ec) hand_over(self, w, std::move(socket));
    }
    acceptor.close(ec);
}

} // namespace

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

std::expected<Listener, std::string> Listener::bind(const std::string& ip, std::uint16_t port) {
    auto impl = std::make_unique<Impl>();
    error_code ec;
    auto addr = asio::ip::make_address(ip, ec);
    if (ec) return std::unexpected(ec.message());
    tcp::endpoint ep(addr, port);
    impl->acceptor.open(ep.protocol(), ec);
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(ep, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec.message());
    return Listener(std::move(impl));
}

std::uint16_t Listener::port() const {
    error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

void raise_open_file_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    const auto before = lim.rlim_cur;
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) == 0)
        log::debug(log_target, "raised the open-file limit",
                   {{"from", static_cast<long long>(before)}, {"to", static_cast<long long>(lim.rlim_cur)}});
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server::Impl> self, tcp::acceptor& acceptor) {
    using namespace std::chrono_literals;
    std::size_t next = 0;
    asio::steady_timer pause(acceptor.get_executor());
    std::chrono::milliseconds backoff{0};
    for (;;) {
        std::size_t w = next++ % self->workers.size();
        asio::any_io_executor ex = self->workers[w]->get_executor();
        // The stop cancels the wait for the next connection; checked before
        // each wait too, as it may come while the loop pauses.
        if (self->stopping.load()) {
            take_the_waiting(self, acceptor, next);
            break;
        }
        auto [ec, socket] = co_await acceptor.async_accept(ex, use_tuple);
        if (self->stopping.load()) {
            if (!ec) hand_over(self, w, std::move(socket));
            take_the_waiting(self, acceptor, next);
            break;
        }
        if (ec) {
            if (ec == asio::error::operation_aborted && !acceptor.is_open()) break;
            if (ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
                ec == asio::error::connection_reset)
                continue;
            if (is_exhaustion(ec)) {
                if (backoff == 0ms) log::error(log_target, "accept error: " + ec.message());
                backoff = std::clamp(backoff * 2, 10ms, 1000ms);
            } else {
                log::error(log_target, "accept error: " + ec.message());
                backoff = 1000ms;
            }
            pause.expires_after(backoff);
            co_await pause.async_wait(use_tuple);
            if (!is_exhaustion(ec)) backoff = 0ms;
            continue;
        }
        backoff = 0ms;
        hand_over(self, w, std::move(socket));
    }
}

} // namespace velmora::http
