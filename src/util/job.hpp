#pragma once
// A job for one of the pools whose threads run work handed to them (the
// HTTP server's blocking pool, the database's workers, the password
// hasher), and how it came to run. The pool tells each job its turn as it
// runs it: a job that is not worth running late for nothing (a request
// whose client may have given up meanwhile) looks at it, and a job that no
// thread will take gives up.

#include <functional>

namespace velmora::util {

enum class JobTurn {
    // A thread took it as it came: one was idle, or one started for it.
    at_once,
    // It waited in the pool's queue until a busy thread was done.
    after_waiting,
    // No thread will take it: the pool has none, and the system refused to
    // start one. It runs at once on the thread that posted it, and only to
    // give up (to answer that the work could not be done); it must not do
    // the work there.
    refused,
};

using Job = std::move_only_function<void(JobTurn)>;

} // namespace velmora::util
