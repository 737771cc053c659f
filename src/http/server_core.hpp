#pragma once
// Internal to the http module: the state one server shares between its
// accept loop, its connections and its shutdown, and the small pieces of
// Asio plumbing they have in common.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

#include "http/blocking_pool.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "util/job.hpp"
#include "util/thread_safety.hpp"

namespace velmora::http {

class ConnectionState;
class WebSocketHost;

namespace net {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
} // namespace net

struct Listener::Impl {
    boost::asio::io_context ioc{1};
    net::tcp::acceptor acceptor{ioc};
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    // Throws std::system_error when the blocking pool's first thread is
    // refused.
    Impl(std::shared_ptr<const Router> router, ServeOptions options);
    // One thread per I/O context; when one is refused, its reason, and
    // those started before it have ended.
    [[nodiscard]] std::expected<void, std::string> start_io_threads() EXCLUDES(exit_mu);

    void begin_shutdown() EXCLUDES(listener_mu);
    void connection_started() EXCLUDES(drain_mu);
    void connection_ended() EXCLUDES(drain_mu);
    void stop_everything() EXCLUDES(exit_mu);

    std::shared_ptr<const Router> router;
    ServeOptions opts;
    BlockingPool pool;
    std::vector<std::shared_ptr<boost::asio::io_context>> workers;
    // Watches for Ctrl-C from the moment the server exists, so an interrupt
    // that arrives between the bind and the first accept is not lost.
    std::unique_ptr<boost::asio::signal_set> signals;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
    util::Mutex exit_mu;
    util::CondVar exit_cv;
    std::size_t exited GUARDED_BY(exit_mu) = 0;
    // Per I/O thread, the connections it serves, and whether its deadline
    // sweep runs (it does while there are any); touched on that thread only.
    std::vector<std::set<ConnectionState*>> conns;
    std::vector<char> sweeping;

    std::atomic<bool> stopping{false};
    // When the shutdown began, for the waits on clients that it bounds: a
    // steady-clock instant, its greatest value until then.
    std::atomic<std::chrono::steady_clock::rep> stop_began{
        std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
    util::Mutex listener_mu;
    Listener::Impl* listener GUARDED_BY(listener_mu) = nullptr;

    // Connections not yet ended (upgraded ones excluded), for the drain.
    util::Mutex drain_mu;
    util::CondVar drain_cv;
    std::size_t active GUARDED_BY(drain_mu) = 0;

    // Upgraded connections, ended before the server goes.
    std::shared_ptr<WebSocketHost> websockets;

    // Handlers given to a route's runner and not yet handed back to their
    // I/O thread; the server waits for them as for its blocking pool.
    std::atomic<std::size_t> runner_jobs{0};

    // Requests whose handler did not run because the stop had begun when
    // their turn came: answered with the router's unavailable answer, or
    // not at all, their clients having gone.
    std::atomic<std::size_t> refused_at_stop{0};
    std::atomic<std::size_t> gone_at_stop{0};
};

// fn with the job's turn, when it takes one.
template <class F> decltype(auto) call_with_turn(F& fn, util::JobTurn turn) {
    if constexpr (std::is_invocable_v<F&, util::JobTurn>) return fn(turn);
    else return fn();
}

// Run fn on the blocking pool and resume the coroutine with its result on
// the coroutine's own executor: one hand-off there and one back. fn may take
// the job's turn (util::JobTurn). fn should hold only references or plain
// values (g++ 12 can destroy temporaries of a co_await expression twice).
template <class T, class F> boost::asio::awaitable<T> run_blocking(BlockingPool& pool, F fn) {
    namespace asio = boost::asio;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [&pool, fn = std::move(fn)](auto handler) mutable {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            pool.post(
                [handler = std::move(handler), fn = std::move(fn), work = std::move(work)](util::JobTurn turn) mutable {
                    T result = call_with_turn(fn, turn);
                    auto ex = work.get_executor();
                    asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                        std::move(handler)(std::move(result));
                    });
                });
        },
        asio::use_awaitable);
}

// Run fn through the route's runner and resume the coroutine with its
// result on the coroutine's own executor, as run_blocking does; fn takes the
// job's turn, and a refused job runs on this thread, inside the runner's
// call. in_flight counts the jobs given and not yet handed back, for the
// server's stop.
template <class T, class F>
boost::asio::awaitable<T> run_through(const JobRunner& runner, std::atomic<std::size_t>& in_flight, F fn) {
    namespace asio = boost::asio;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [&runner, &in_flight, fn = std::move(fn)](auto handler) mutable {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            in_flight.fetch_add(1, std::memory_order_relaxed);
            runner([handler = std::move(handler), fn = std::move(fn), work = std::move(work),
                    &in_flight](util::JobTurn turn) mutable {
                T result = fn(turn);
                {
                    auto ex = work.get_executor();
                    asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                        std::move(handler)(std::move(result));
                    });
                }
                // Nothing of the I/O context is held past this count.
                work.reset();
                in_flight.fetch_sub(1, std::memory_order_release);
            });
        },
        asio::use_awaitable);
}

// The accept loop of serve(); runs on the listener's own thread.
boost::asio::awaitable<void> accept_loop(std::shared_ptr<Server::Impl> self, net::tcp::acceptor& acceptor);
// One accepted connection, served on I/O thread `worker` until it ends.
boost::asio::awaitable<void> run_connection(std::shared_ptr<Server::Impl> self, std::size_t worker,
                                            net::tcp::socket socket);
// Raise the soft limit of open files to the hard limit (many connections
// each hold a descriptor).
void raise_open_file_limit();

} // namespace velmora::http
