#pragma once
// How a pool whose threads start as its load needs them (the HTTP server's
// blocking pool, the database's workers) starts them. The first thread
// starts with the pool, so there is always one; each later one starts for a
// job that found no thread idle, up to the pool's limit. The system may
// refuse a thread (out of threads or memory): the job then stays the
// pool's, which queues it for a thread that is busy and goes on with the
// threads it has.
//
// Not thread-safe: a pool calls it under its own lock. A refusal comes back
// as its reason, for the pool to log once it has let go of that lock.

#include <cstddef>
#include <expected>
#include <functional>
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

    // The threads started so far, the first included.
    std::size_t started() const noexcept { return started_; }
    bool at_limit() const noexcept { return started_ >= max_threads_; }

private:
    const std::size_t max_threads_;
    const Start start_;
    std::size_t started_ = 0;
};

} // namespace velmora::util
