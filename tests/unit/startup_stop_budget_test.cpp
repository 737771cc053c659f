// The longest stop the server can make, its budget for the work under way,
// the grace of the last answers and the waits of its end, stays below the
// TimeoutStopSec that the units give it: past that, systemd kills the
// server with its answers half sent and its database connections open.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "startup/stop_budget.hpp"

namespace {

using namespace std::chrono_literals;

// The unit's last TimeoutStopSec= (a later one wins), in whole seconds:
// the units write it as "30s" or "30"; any other form fails the test, to
// be taught here.
std::optional<std::chrono::seconds> timeout_stop_sec(const std::string& unit) {
    std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/deploy/" + unit);
    std::optional<std::chrono::seconds> found;
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "TimeoutStopSec=";
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        if (!value.empty() && value.back() == 's') value.pop_back();
        std::size_t used = 0;
        const long seconds = std::stol(value, &used);
        if (used != value.size()) ADD_FAILURE() << unit << ": TimeoutStopSec=" << line.substr(key.size());
        found = std::chrono::seconds(seconds);
    }
    return found;
}

TEST(StopBudget, TheLongestStopEndsBeforeSystemdKillsTheServer) {
    for (const char* unit : {"velmora.service", "velmora@.service"}) {
        SCOPED_TRACE(unit);
        const auto limit = timeout_stop_sec(unit);
        ASSERT_TRUE(limit.has_value()) << "no TimeoutStopSec= in deploy/" << unit;
        // A second of room: the server's own exit (closing the database,
        // the log) comes after the last of these waits.
        EXPECT_LE(velmora::startup::kLongestStop + 1s, *limit)
            << "the longest stop takes " << velmora::startup::kLongestStop.count() << " s";
    }
}

} // namespace
