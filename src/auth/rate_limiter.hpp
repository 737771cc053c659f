#pragma once
// Sliding-window request-rate limiter. Per key text it keeps the instants of
// the requests it accepted within the key's window and refuses a request once
// the key has used its allowance. Refused requests are not recorded, so a
// client that keeps trying is let in again as soon as its oldest accepted
// request leaves the window. Nothing is persisted.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "auth/clock.hpp"
#include "util/keyed_hash.hpp"
#include "util/thread_safety.hpp"

namespace velmora::auth {

class RateLimiter {
public:
    // Bounds the memory a flood of distinct keys can take.
    static constexpr std::size_t default_max_keys = 20000;

    explicit RateLimiter(Clock clock = steady_clock(), std::size_t max_keys = default_max_keys);

    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // One check of one key: true (allowed, and recorded) or false (refused).
    bool rate_limit_check(std::string_view key, std::size_t limit, std::chrono::seconds window) EXCLUDES(mutex_);

    // "login:ip:<address>" (when the address is known), then
    // "login:user:<name trimmed and lower-cased>", 10 per 900 s.
    bool check_login(std::optional<std::string_view> client_ip, std::string_view username);
    // "redeem:ip:<address>" (when known), then "redeem:code:<code trimmed,
    // ASCII upper-cased>", 90 per 900 s. Callers pass the code as its
    // lookup reads it, so that no other spelling of it has an allowance of
    // its own.
    bool check_redeem(std::optional<std::string_view> client_ip, std::string_view code);

    // Per-session checks; a blank token is refused without touching the map.
    bool check_advise(std::string_view session_token);       // 40 per 900 s
    bool check_matching(std::string_view session_token);     // 40 per 900 s
    bool check_assessment(std::string_view session_token);   // 20 per 900 s
    bool check_progress(std::string_view session_token);     // 20 per 900 s
    bool check_ticket(std::string_view session_token);       // 30 per 60 s
    bool check_media_upload(std::string_view session_token); // 30 per 900 s
    bool check_upload(std::string_view session_token);       // 10 per 900 s
    bool check_download(std::string_view session_token);     // 20 per 900 s

    // Number of keys in the map (emptied keys included until a prune).
    std::size_t key_count() const EXCLUDES(mutex_);

private:
    struct Entry {
        // Oldest first; at most a key's allowance (90 at the most), so a
        // vector: a deque would take half a KiB for the one hit of most keys.
        std::vector<Instant> hits;
        std::chrono::seconds window{0};
    };
    // Keys whose hits have all left their windows are swept out this often
    // (by the check that finds a sweep due), so that the memory of a flood
    // of distinct keys is given back once its windows have passed, not only
    // when the map is full.
    static constexpr std::chrono::seconds sweep_interval{60};
    using Map = std::unordered_map<std::string, Entry, util::KeyedHash, std::equal_to<>>;

    bool check_locked(std::string_view key, std::size_t limit, std::chrono::seconds window, Instant now)
        REQUIRES(mutex_);
    void prune_locked(Instant now) REQUIRES(mutex_);
    bool two_key_check(std::string_view purpose, std::optional<std::string_view> client_ip,
                       const std::string& second_key, std::size_t limit, std::chrono::seconds window);
    bool session_check(std::string_view purpose, std::string_view token, std::size_t limit,
                       std::chrono::seconds window);

    Clock clock_;
    std::size_t max_keys_;
    mutable util::Mutex mutex_;
    // No key can be pruned before this instant: the earliest moment at which
    // some key's newest hit leaves its window (kept no later than that by
    // every check). Until then a check of a full map is refused without
    // scanning the whole map again.
    Instant full_until_ GUARDED_BY(mutex_) = Instant::min();
    Instant next_sweep_ GUARDED_BY(mutex_) = Instant::min();
    Map map_ GUARDED_BY(mutex_);
};

} // namespace velmora::auth
