// The server as a whole: its threads, the start of serving and the
// graceful shutdown. Connections are in connection.cpp, the accept loop in
// listener.cpp.

#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <csignal>
#include <exception>

#include "http/connection.hpp"
#include "http/websocket_accept.hpp"
#include "log/log.hpp"

namespace velmora::http {

namespace asio = boost::asio;
using net::error_code;

namespace {
constexpr std::string_view log_target = "velmora::http::server";
} // namespace

Server::Impl::Impl(std::shared_ptr<const Router> r, ServeOptions o)
    : router(std::move(r)), opts(std::move(o)),
      pool(opts.blocking_threads ? opts.blocking_threads : 1, opts.start_thread) {
    std::size_t n = opts.io_threads ? opts.io_threads : std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < n; ++i) {
        workers.push_back(std::make_shared<asio::io_context>(1));
        guards.emplace_back(asio::make_work_guard(*workers.back()));
        conns.emplace_back();
        sweeping.push_back(false);
    }
    websockets = std::make_shared<WebSocketHost>(workers, opts.on_websockets_dropped);
}

std::expected<void, std::string> Server::Impl::start_io_threads() {
    for (const auto& ctx : workers) {
        auto started = util::start_thread(opts.start_thread, [this, ctx] {
            ctx->run();
            {
                util::MutexLock lock(exit_mu);
                ++exited;
            }
            exit_cv.notify_all();
        });
        if (!started) {
            // Nothing was posted to them yet: without their work guards they
            // run out of work and end at once.
            guards.clear();
            for (auto& t : threads) t.join();
            threads.clear();
            return std::unexpected("cannot start the HTTP server's I/O threads: " + started.error());
        }
        threads.push_back(std::move(*started));
    }
    return {};
}

void Server::Impl::connection_started() {
    util::MutexLock lock(drain_mu);
    ++active;
}

void Server::Impl::connection_ended() {
    {
        util::MutexLock lock(drain_mu);
        --active;
    }
    drain_cv.notify_all();
}

void Server::Impl::begin_shutdown() {
    if (stopping.exchange(true)) return;
    stop_began.store(std::chrono::steady_clock::now().time_since_epoch().count());
    if (opts.on_shutdown) opts.on_shutdown();
    {
        util::MutexLock lock(listener_mu);
        if (listener) {
            auto* l = listener;
            // The accept loop, woken, takes what is waiting and closes it.
            asio::post(l->ioc, [l] {
                error_code ec;
                l->acceptor.cancel(ec);
            });
        }
    }
    for (std::size_t i = 0; i < workers.size(); ++i) {
        asio::post(*workers[i], [this, i] {
            // Idle keep-alive connections close now; busy ones close after
            // their answer has been sent, and the waits of the others end
            // within the client grace (ConnectionState::sweep). One whose
            // request came but was not read yet is busy.
            for (ConnectionState* c : conns[i])
                if (c->idle && !c->request_begun()) c->cancel();
        });
    }
}

void Server::Impl::stop_everything() {
    if (signals) {
        // Cancelled on its own thread: signal_set is not thread-safe.
        auto* set = signals.get();
        asio::post(*workers.front(), [set] {
            error_code ec;
            set->cancel(ec);
        });
    }
    stopping = true;
    // Each connection closes within its close's grace, whatever its peer
    // does; one that has not by then is dropped with the I/O threads.
    if (const std::size_t open = websockets->stop_all(kWebSocketsCloseWait); open != 0)
        log::warn(log_target, "WebSocket connections still open when the shutdown stopped waiting for them",
                  {{"count", static_cast<unsigned long long>(open)}});
    // Let the I/O threads finish what is queued (the closes above, their
    // failing reads), so no handler is left holding a socket; only a thread
    // that does not finish in time is stopped outright.
    guards.clear();
    {
        const auto give_up = std::chrono::steady_clock::now() + kIoThreadsEndWait;
        util::MutexLock lock(exit_mu);
        while (exited != threads.size())
            if (!exit_cv.wait_until(exit_mu, give_up)) break;
        if (exited != threads.size())
            for (auto& w : workers) w->stop();
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
    pool.join();
    // Handlers still on a runner resume nowhere now, but they hold the I/O
    // contexts' executors: the contexts must outlive them.
    while (runner_jobs.load(std::memory_order_acquire) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::expected<std::unique_ptr<Server>, std::string> Server::make(std::shared_ptr<const Router> router,
                                                                 ServeOptions options) {
    std::shared_ptr<Impl> impl;
    try {
        impl = std::make_shared<Impl>(std::move(router), std::move(options));
    } catch (const std::exception& e) {
        return std::unexpected("cannot start the HTTP server's blocking thread: " + std::string(e.what()));
    }
    if (auto started = impl->start_io_threads(); !started) return std::unexpected(std::move(started.error()));
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {
    if (!impl_->opts.handle_signals) return;
    impl_->signals = std::make_unique<asio::signal_set>(*impl_->workers.front());
    error_code ec;
    impl_->signals->add(SIGINT, ec);
    if (!ec) impl_->signals->add(SIGTERM, ec);
    if (ec) {
        // Without the notification the server simply runs until it is
        // stopped some other way.
        log::error(log_target, "cannot watch for the interrupt signal: " + ec.message());
        return;
    }
    std::weak_ptr<Impl> weak = impl_;
    impl_->signals->async_wait([weak](error_code sec, int) {
        auto self = weak.lock();
        if (sec || !self) return;
        if (self->opts.on_shutdown_signal) self->opts.on_shutdown_signal();
        self->begin_shutdown();
    });
}

Server::~Server() { impl_->stop_everything(); }

void Server::shutdown() { impl_->begin_shutdown(); }

std::expected<void, std::string> Server::serve(Listener listener) {
    raise_open_file_limit();
    auto& l = *listener.impl_;
    {
        util::MutexLock lock(impl_->listener_mu);
        impl_->listener = &l;
    }
    if (impl_->stopping.load()) {
        error_code ec;
        l.acceptor.close(ec);
    }

    std::string failure;
    asio::co_spawn(l.ioc, accept_loop(impl_, l.acceptor), [&](std::exception_ptr e) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                failure = ex.what();
            } catch (...) {
                failure = "accept loop failed";
            }
            impl_->begin_shutdown();
        }
        error_code ec;
        l.acceptor.close(ec);
    });
    l.ioc.run();
    l.ioc.restart();

    {
        util::MutexLock lock(impl_->drain_mu);
        while (impl_->active != 0) impl_->drain_cv.wait(impl_->drain_mu);
    }
    {
        util::MutexLock lock(impl_->listener_mu);
        impl_->listener = nullptr;
    }
    const std::size_t refused = impl_->refused_at_stop.load(), gone = impl_->gone_at_stop.load();
    if (refused + gone != 0)
        log::warn(log_target, "requests left unhandled by the shutdown",
                  {{"count", static_cast<unsigned long long>(refused + gone)},
                   {"answered_503", static_cast<unsigned long long>(refused)},
                   {"clients_gone", static_cast<unsigned long long>(gone)}});
    if (!failure.empty()) return std::unexpected(failure);
    return {};
}

} // namespace velmora::http
