#pragma once
// Thread starters for the pools that refuse as the system does once the
// process's thread allowance is used up (std::system_error, EAGAIN).

#include <atomic>
#include <functional>
#include <system_error>
#include <thread>

#include "util/thread_starter.hpp"

namespace velmora::test_support {

// Gives the pool `allowed` threads and refuses the others.
inline util::ThreadStarter::Start refusing_after(int allowed, std::atomic<int>& asked) {
    return [allowed, &asked](std::function<void()> body) {
        if (++asked > allowed) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    };
}

// Refuses while `refusing` is set.
inline util::ThreadStarter::Start refusing_while(const std::atomic<bool>& refusing) {
    return [&refusing](std::function<void()> body) {
        if (refusing) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    };
}

// `start`, counting in `running` the threads it started whose body has not
// returned yet: a part that gives up as it starts leaves none behind.
inline util::ThreadStarter::Start counting_running(util::ThreadStarter::Start start, std::atomic<int>& running) {
    return [start = std::move(start), &running](std::function<void()> body) {
        ++running;
        try {
            return start([&running, body = std::move(body)] {
                body();
                --running;
            });
        } catch (...) {
            --running;
            throw;
        }
    };
}

} // namespace velmora::test_support
