#pragma once
// Sliding-window request-rate limiter. Per key text it keeps the instants of
// the requests it accepted within the key's window and refuses a request once
// the key has used its allowance. Refused requests are not recorded, so a
// client that keeps trying is let in again as soon as its oldest accepted
// request leaves the window. Nothing is persisted, and each server on a
// database keeps windows of its own.
//
// Two kinds of window:
// - Typed keys, counted before anything is looked up: the client address,
//   the user name or code as typed, the session token. An IPv6 address is
//   counted by its /64 (util::address_block): one host holds all of it. One
//   that carries an IPv4 host's address (IPv4-mapped, 6to4, Teredo) counts
//   as that IPv4 address; any other text as it is.
// - Rows: the window of an account ("login:account:" + its user id) and of
//   a code ("redeem:row:" + the stored code), counted once the login or the
//   redemption has found the row in the database, before the password is
//   verified or anything is taken or made: 10 and 90 per 900 s, however the
//   name or code was typed.
//
// Memory is bounded whatever clients send:
// - A key is kept as the SHA-256 digest of its text (32 bytes), never as the
//   text, so a megabyte of user name or code costs what "alice" costs.
// - Typed keys: each purpose and scope ("login:ip:", "login:user:",
//   "redeem:code:", "ticket:session:", ...) has a zone of its own, holding at
//   most `max_keys_per_zone` keys (20,000 by default: the session zones must
//   hold a key for each session the session store can hold). Other key
//   texts share one further zone of that size. A zone that is full makes
//   room by dropping one key, as nginx's limit_req zones do; it never
//   refuses a check for being full, since that refused honest clients for a
//   limit they never reached. A flood of one kind of key therefore evicts
//   only keys of its own kind: pupils' tickets never push out staff logins.
// - Within a typed zone the key dropped is, in this order: the least
//   recently checked key that has used half its allowance or more but whose
//   hits have all left the window (nothing is lost), else the least recently
//   checked of the keys below half their allowance, else the least recently
//   checked of the rest.
// - Rows: two zones that never evict. A key enters them only for a row of
//   `users` or `invite_codes` that a request found, so the rows bound them,
//   not the clients: at most one key per account and code tried within the
//   last window and the minute to the next sweep, each of about 150 bytes
//   and 8 to 16 per hit (10 or 90 hits at the most). rate_limit_check never
//   reaches them.
// - Keys whose hits have all left their windows are swept out of every
//   zone's least recently checked end once a minute.
//
// What a flood can do, then, and what it cannot:
// - It cannot reset the window of an account or a code that exists: keys of
//   other names, codes, addresses or sessions never push a row out, so
//   within any 900 s at most 10 logins of an account and 90 redemptions of
//   a code get past their lookup, whatever else is sent and however the
//   name or code is spelled. (Per server: each counts its own.)
// - It cannot lock anyone out by its numbers: no zone refuses for being
//   full, and a row's window counts only the attempts that found that row.
//   A flood of attempts on one account or code does use up that window for
//   everyone, as the typed name's window does (the owner waits 15 minutes).
// - It can reset typed windows of its own kind: filled with fresh keys, a
//   zone drops its lightest keys, so an address, a typed name or a typed
//   code below half its allowance may get a fresh allowance. For a name or
//   code that exists the row still counts; for one that names nothing
//   nothing is guarded. Resetting a typed key at half its allowance or more
//   takes filling its zone with such keys.
// - It cannot grow memory beyond the bounds above.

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

    // The row windows, for callers that have just found the row: the
    // account's user id, 10 per 900 s; the stored code (trimmed, ASCII
    // upper-cased), 90 per 900 s.
    bool check_login_account(std::string_view user_id);
    bool check_redeem_row(std::string_view code);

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
        // False for the row zones, which the rows bound.
        bool evicts = true;
    };
    // The prefixes of the builders' keys, one zone each, then the shared zone.
    static constexpr std::array<std::string_view, 12> zone_prefixes{
        "login:ip:",       "login:user:",           "redeem:ip:",          "redeem:code:",
        "advise:session:", "matching:session:",     "assessment:session:", "progress:session:",
        "ticket:session:", "media-upload:session:", "upload:session:",     "download:session:"};
    static constexpr std::size_t shared_zone = zone_prefixes.size();
    // The row zones, after the shared one; no key text leads to them.
    static constexpr std::array<std::string_view, 2> row_zone_prefixes{"login:account:", "redeem:row:"};
    static constexpr std::size_t first_row_zone = shared_zone + 1;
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
    bool row_check(std::size_t zone, std::string_view value, std::size_t limit, std::chrono::seconds window);

    Clock clock_;
    std::size_t max_keys_per_zone_;
    mutable util::Mutex mutex_;
    Instant next_sweep_ GUARDED_BY(mutex_) = Instant::min();
    std::array<Zone, first_row_zone + row_zone_prefixes.size()> zones_ GUARDED_BY(mutex_);
};

} // namespace velmora::auth
