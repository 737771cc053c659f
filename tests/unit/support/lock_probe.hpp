#pragma once
// For code that must not log while it holds a lock of its own (a log line
// may wait on its output, and everyone who needs the lock would wait with
// it): while it lives, every line logged that holds `text` sends `probe`,
// which takes that lock, to another thread, and notes whether the probe got
// through within a few seconds, that is whether the lock was free while the
// line was being logged.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.hpp"

namespace velmora::testing {

class LockProbe {
public:
    LockProbe(std::string text, std::function<void()> probe) : text_(std::move(text)), probe_(std::move(probe)) {
        log::install(log::Filter(), false, [this](std::string_view line) {
            if (line.find(text_) == std::string_view::npos) return;
            auto done = std::make_shared<std::promise<void>>();
            auto got_through = done->get_future();
            {
                std::lock_guard lock(mu_);
                probes_.emplace_back([this, done] {
                    probe_();
                    done->set_value();
                });
            }
            ++logged_;
            if (got_through.wait_for(std::chrono::seconds(5)) == std::future_status::ready) ++free_;
        });
    }
    // The probes get through once the lock is let go.
    ~LockProbe() {
        log::install(log::Filter(), false);
        for (auto& t : probes_) t.join();
    }
    LockProbe(const LockProbe&) = delete;
    LockProbe& operator=(const LockProbe&) = delete;

    // Lines logged that hold the text, and those of them logged while the
    // lock was free.
    int logged() const { return logged_; }
    int free() const { return free_; }

private:
    const std::string text_;
    const std::function<void()> probe_;
    std::mutex mu_;
    std::vector<std::thread> probes_;
    std::atomic<int> logged_{0};
    std::atomic<int> free_{0};
};

} // namespace velmora::testing
