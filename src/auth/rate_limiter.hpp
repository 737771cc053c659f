#pragma once
// Sliding-window request-rate limiter. Per key text it keeps the instants of
// the requests it accepted within the key's window and refuses a request once
// the key has used its allowance. Refused requests are not recorded, so a
// client that keeps trying is let in again as soon as its oldest accepted
// request leaves the window. Nothing is persisted.
//
// Memory is bounded twice over, whatever clients send:
// - A key is kept as the SHA-256 digest of its text (32 bytes), never as the
//   text, so a megabyte of user name or code costs what "alice" costs.
// - Each purpose and scope ("login:ip:", "login:user:", "redeem:code:",
//   "ticket:session:", ...) has a zone of its own, holding at most
//   `max_keys_per_zone` keys (20,000 by default: the session zones must
//   hold a key for each session the session store can hold). Other key
//   texts share one further zone of that size. A zone that is full makes
//   room by dropping one key, as nginx's limit_req zones do; it never
//   refuses a check for being full, since that refused honest clients for a
//   limit they never reached. A flood of one kind of key therefore evicts
//   only keys of its own kind: pupils' tickets never push out staff logins.
// - Within a zone the key dropped is, in this order: the least recently
//   checked key that has used half its allowance or more but whose hits have
//   all left the window (nothing is lost), else the least recently checked of
//   the keys below half their allowance, else the least recently checked of
//   the rest. A flood of fresh keys (one hit each) thus keeps evicting its
//   own keys and cannot reset the window of a name or code under attack;
//   doing so takes filling the whole zone with keys at half their allowance.

#include <array>
#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "auth/clock.hpp"
#include "util/digest.hpp"
#include "util/keyed_hash.hpp"
#include "util/thread_safety.hpp"

namespace velmora::auth {

class RateLimiter {
public:
    // Keys per zone; the session zones must hold one for every session the
    // session store holds (20,000).
    static constexpr std::size_t default_max_keys = 20000;

    explicit RateLimiter(Clock clock = steady_clock(), std::size_t max_keys_per_zone = default_max_keys);

    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // One check of one key: true (allowed, and recorded) or false (refused).
    // The key's zone is the one its text begins with ("login:user:..." is a
    // login name); any other text falls in the shared zone.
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

    // Number of keys in all zones (keys whose hits have left their windows
    // included until a sweep or an eviction drops them).
    std::size_t key_count() const EXCLUDES(mutex_);

private:
    using Key = util::Sha256Digest;
    struct Entry {
        Key key;
        // Oldest first; at most a key's allowance (90 at the most), so a
        // vector: a deque would take half a KiB for the one hit of most keys.
        std::vector<Instant> hits;
        std::chrono::seconds window{0};
        // At half its allowance or more at its last check: kept in the
        // zone's second order, evicted after every lighter key.
        bool heavy = false;
    };
    // Most recently checked first.
    using Order = std::list<Entry>;
    struct KeyHash {
        util::KeyedHash hash;
        std::size_t operator()(const Key& k) const noexcept {
            return hash(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
        }
    };
    struct Zone {
        std::unordered_map<Key, Order::iterator, KeyHash> index;
        Order light;
        Order heavy;
    };
    // The prefixes of the builders' keys, one zone each, then the shared zone.
    static constexpr std::array<std::string_view, 12> zone_prefixes{
        "login:ip:",       "login:user:",           "redeem:ip:",          "redeem:code:",
        "advise:session:", "matching:session:",     "assessment:session:", "progress:session:",
        "ticket:session:", "media-upload:session:", "upload:session:",     "download:session:"};
    static constexpr std::size_t shared_zone = zone_prefixes.size();
    // Keys whose hits have all left their windows are swept out of the
    // zones' least recently checked ends this often (by the check that finds
    // a sweep due), so that the memory of a flood of distinct keys is given
    // back once its windows have passed, not only when a zone is full.
    static constexpr std::chrono::seconds sweep_interval{60};

    static std::size_t zone_of(std::string_view key) noexcept;
    // The key text is the prefix followed by the value.
    bool check(std::size_t zone, std::string_view prefix, std::string_view value, std::size_t limit,
               std::chrono::seconds window) EXCLUDES(mutex_);
    bool check_locked(Zone& zone, const Key& key, std::size_t limit, std::chrono::seconds window, Instant now)
        REQUIRES(mutex_);
    void evict_one_locked(Zone& zone, Instant now) REQUIRES(mutex_);
    void sweep_locked(Instant now) REQUIRES(mutex_);
    bool two_key_check(std::size_t ip_zone, std::size_t value_zone, std::optional<std::string_view> client_ip,
                       std::string_view value, std::size_t limit, std::chrono::seconds window);
    bool session_check(std::size_t zone, std::string_view token, std::size_t limit, std::chrono::seconds window);

    Clock clock_;
    std::size_t max_keys_per_zone_;
    mutable util::Mutex mutex_;
    Instant next_sweep_ GUARDED_BY(mutex_) = Instant::min();
    std::array<Zone, zone_prefixes.size() + 1> zones_ GUARDED_BY(mutex_);
};

} // namespace velmora::auth
