#include "auth/rate_limiter.hpp"

#include <algorithm>

#include "util/ascii.hpp"
#include "util/diagnostics.hpp"
#include "util/unicode.hpp"

namespace velmora::auth {

namespace unicode = velmora::util::unicode;
using std::chrono::seconds;

namespace {

bool expired(Instant now, Instant then, seconds window) {
    // Compare exactly, not in whole seconds: an instant exactly one window
    // old no longer counts.
    return then <= now && (now - then) >= window;
}

void drop_expired(std::vector<Instant>& hits, Instant now, seconds window) {
    auto first_kept = hits.begin();
    while (first_kept != hits.end() && expired(now, *first_kept, window)) ++first_kept;
    hits.erase(hits.begin(), first_kept);
}

} // namespace

RateLimiter::RateLimiter(Clock clock, std::size_t max_keys) : clock_(std::move(clock)), max_keys_(max_keys) {}

std::size_t RateLimiter::key_count() const {
    util::MutexLock lock(mutex_);
    return map_.size();
}

void RateLimiter::prune_locked(Instant now) {
    // Each key is pruned by its own window: a prune started by a short-window
    // check must not shorten the long login and redemption histories.
    Instant next_free = Instant::max();
    for (auto it = map_.begin(); it != map_.end();) {
        drop_expired(it->second.hits, now, it->second.window);
        if (it->second.hits.empty()) {
            it = map_.erase(it);
            continue;
        }
        next_free = std::min(next_free, it->second.hits.back() + it->second.window);
        ++it;
    }
    full_until_ = next_free;
}

bool RateLimiter::check_locked(std::string_view key, std::size_t limit, seconds window, Instant now) {
    if (now >= next_sweep_) {
        prune_locked(now);
        next_sweep_ = now + sweep_interval;
    }
    if (map_.size() >= max_keys_) {
        if (now < full_until_) return false;
        prune_locked(now);
        if (map_.size() >= max_keys_) return false;
    }
    auto it = map_.find(key);
    if (it == map_.end()) it = map_.emplace(std::string(key), Entry{}).first;
    Entry& e = it->second;
    e.window = window;
    drop_expired(e.hits, now, window);
    bool allowed = e.hits.size() < limit;
    if (allowed) e.hits.push_back(now);
    // Keep full_until_ no later than the moment this key could be pruned.
    if (!e.hits.empty()) full_until_ = std::min(full_until_, e.hits.back() + window);
    return allowed;
}

bool RateLimiter::rate_limit_check(std::string_view key, std::size_t limit, seconds window) {
    try {
        util::MutexLock lock(mutex_);
        return check_locked(key, limit, window, clock_());
    } catch (...) {
        // Out of memory while recording: the lock is released on the way out
        // and the request is refused rather than let through unlimited.
        return false;
    }
}

bool RateLimiter::two_key_check(std::string_view purpose, std::optional<std::string_view> client_ip,
                                const std::string& second_key, std::size_t limit, seconds window) {
    if (client_ip) {
        std::string ip_key;
        ip_key.reserve(purpose.size() + 4 + client_ip->size());
        ip_key.append(purpose).append(":ip:").append(*client_ip);
        // The address key is tried first; when it refuses, the second key is
        // neither consulted nor counted.
        if (!rate_limit_check(ip_key, limit, window)) return false;
    }
    return rate_limit_check(second_key, limit, window);
}

bool RateLimiter::check_login(std::optional<std::string_view> client_ip, std::string_view username) {
    std::string name = unicode::to_lower_full(unicode::trim(username));
    // GCC 12 at -O2 reports an overlap in the inlined copy of this assignment
    // that cannot happen (a false -Wrestrict inside libstdc++).
    VELMORA_GCC_SUPPRESS("-Wrestrict")
    if (name.empty()) name = "-";
    VELMORA_GCC_RESTORE
    return two_key_check("login", client_ip, "login:user:" + name, 10, seconds(900));
}

bool RateLimiter::check_redeem(std::optional<std::string_view> client_ip, std::string_view code) {
    std::string c = util::ascii::upper(unicode::trim(code));
    // The same false -Wrestrict of GCC 12 as in check_login.
    VELMORA_GCC_SUPPRESS("-Wrestrict")
    if (c.empty()) c = "-";
    VELMORA_GCC_RESTORE
    return two_key_check("redeem", client_ip, "redeem:code:" + c, 90, seconds(900));
}

bool RateLimiter::session_check(std::string_view purpose, std::string_view token, std::size_t limit, seconds window) {
    std::string_view t = unicode::trim(token);
    if (t.empty()) return false;
    std::string key;
    key.reserve(purpose.size() + 9 + t.size());
    key.append(purpose).append(":session:").append(t);
    return rate_limit_check(key, limit, window);
}

bool RateLimiter::check_advise(std::string_view t) { return session_check("advise", t, 40, seconds(900)); }
bool RateLimiter::check_matching(std::string_view t) { return session_check("matching", t, 40, seconds(900)); }
bool RateLimiter::check_assessment(std::string_view t) { return session_check("assessment", t, 20, seconds(900)); }
bool RateLimiter::check_progress(std::string_view t) { return session_check("progress", t, 20, seconds(900)); }
bool RateLimiter::check_ticket(std::string_view t) { return session_check("ticket", t, 30, seconds(60)); }
bool RateLimiter::check_media_upload(std::string_view t) { return session_check("media-upload", t, 30, seconds(900)); }
bool RateLimiter::check_upload(std::string_view t) { return session_check("upload", t, 10, seconds(900)); }
bool RateLimiter::check_download(std::string_view t) { return session_check("download", t, 20, seconds(900)); }

} // namespace velmora::auth
