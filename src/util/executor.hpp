#pragma once
// Somewhere to run small tasks later, in order, on one thread: an I/O thread
// of the server, or a test's own loop. Services that must hand work to the
// thread a connection lives on (a room's broadcasts, a kick) take one of
// these, so they need not know what runs the thread.

#include <functional>

namespace velmora::util {

class Executor {
public:
    virtual ~Executor() = default;
    // Queue the task; it runs after the caller returns, never inside post.
    // Never blocks. A task posted after the thread has stopped is dropped.
    virtual void post(std::function<void()> task) = 0;
};

} // namespace velmora::util
