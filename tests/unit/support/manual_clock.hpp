#pragma once
// A clock the test steps by hand, for expiries and rate-limit windows
// without sleeping. Copies share one time.

#include <chrono>
#include <memory>

#include "auth/clock.hpp"

namespace velmora::test_support {

struct ManualClock {
    std::shared_ptr<auth::Instant> now = std::make_shared<auth::Instant>(auth::Instant{} + std::chrono::hours(1000));
    auth::Clock fn() const {
        return [p = now] { return *p; };
    }
    void advance(std::chrono::nanoseconds d) const { *now += d; }
};

} // namespace velmora::test_support
