#pragma once
// How a pool whose threads start as its load needs them (the HTTP server's
// blocking pool, the database's workers, the password hasher) starts them.
// The blocking pool and the workers start their first thread with the pool,
// so they always have one; the hasher starts even its first for a job.
// Each later one starts for a job that found no thread idle, up to the
// pool's limit. The system may refuse a thread (out of threads or memory):
// the job then stays the pool's, which queues it for a thread that is busy
// and goes on with the threads it has, or, having none, gives the job its
// refusal (util/job.hpp).
//
// Not thread-safe: a pool calls it under its own lock. A refusal comes back
// as its reason, for the pool to log once it has let go of that lock.
//
// The server hands one Start to every part that starts threads (the pools,
// the HTTP client of the AI provider, the I/O threads, the threads of its
// own start), so that each thread it ever starts goes through it; a thread
// of one's own, outside a pool, starts with start_thread() below.

#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <thread>

#include "util/job.hpp"

namespace velmora::util {

class ThreadStarter {
public:
    using Job = util::Job;
    // Starts a thread running the body; throws std::system_error when the
    // system refuses, as std::thread does (tests make it refuse).
    using Start = std::function<std::thread(std::function<void()> body)>;

    // An empty `start` is std::thread's own.
    explicit ThreadStarter(std::size_t max_threads, Start start = {});

    // The pool's first thread, as the pool is built. Throws
    // std::system_error when even that one is refused: there is no pool
    // then.
    std::thread first(std::function<void()> body);

    // Another thread, for `job`, which found no thread idle (and only while
    // below the limit): the thread runs body with the job. When the system
    // refuses the thread, its reason, and the job is still in `job`.
    [[nodiscard]] std::expected<std::thread, std::string> another(Job& job, std::function<void(Job first)> body);

    // another() for a pool that keeps a worker per thread in a list (each
    // with its `thread`): a worker is added for `job` and its thread runs
    // run(worker, job). When the system refuses the thread, the worker is
    // taken out again and the reason comes back, the job still in `job`.
    template <class Worker, class Run>
    [[nodiscard]] std::optional<std::string> another_worker(std::list<Worker>& workers, Job& job, Run run) {
        Worker& w = workers.emplace_back();
        auto started = another(job, [&w, run = std::move(run)](Job first) { run(w, std::move(first)); });
        if (!started) {
            workers.pop_back();
            return std::move(started.error());
        }
        w.thread = std::move(*started);
        return std::nullopt;
    }

    // The threads started so far, the first included.
    std::size_t started() const noexcept { return started_; }
    bool at_limit() const noexcept { return started_ >= max_threads_; }

private:
    const std::size_t max_threads_;
    const Start start_;
    std::size_t started_ = 0;
};

// One thread running `body`, started through `start` (std::thread's own when
// empty); when the system refuses it, its reason.
[[nodiscard]] std::expected<std::thread, std::string> start_thread(const ThreadStarter::Start& start,
                                                                   std::function<void()> body);

} // namespace velmora::util
