#include "auth/rate_limiter.hpp"

#include <algorithm>

#include "util/address.hpp"
#include "util/ascii.hpp"
#include "util/unicode.hpp"

namespace velmora::auth {

namespace unicode = velmora::util::unicode;
using std::chrono::seconds;

namespace {

enum ZoneIndex : std::size_t {
    login_ip,
    login_user,
    redeem_ip,
    redeem_code,
    advise_session,
    matching_session,
    assessment_session,
    progress_session,
    ticket_session,
    media_upload_session,
    upload_session,
    download_session,
    shared,
    login_account,
    redeem_row,
};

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

// Hits from which a key counts as heavy: half its allowance, rounded up.
std::size_t heavy_from(std::size_t limit) { return std::max<std::size_t>(1, (limit + 1) / 2); }

} // namespace

RateLimiter::RateLimiter(Clock clock, std::size_t max_keys_per_zone)
    : clock_(std::move(clock)), max_keys_per_zone_(std::max<std::size_t>(1, max_keys_per_zone)) {
    static_assert(shared == shared_zone && login_account == first_row_zone &&
                  redeem_row + 1 == std::tuple_size_v<decltype(zones_)>);
    util::MutexLock lock(mutex_);
    for (std::size_t z = first_row_zone; z < zones_.size(); ++z) zones_[z].evicts = false;
}

std::size_t RateLimiter::key_count() const {
    util::MutexLock lock(mutex_);
    std::size_t n = 0;
    for (const Zone& z : zones_) n += z.index.size();
    return n;
}

std::size_t RateLimiter::zone_of(std::string_view key) noexcept {
    for (std::size_t i = 0; i < zone_prefixes.size(); ++i)
        if (key.starts_with(zone_prefixes[i])) return i;
    return shared_zone;
}

namespace {

// Nothing of the key counts any more: dropping it loses nothing.
template <class E> bool lapsed(const E& e, Instant now) {
    return e.hits.empty() || expired(now, e.hits.back(), e.window);
}

} // namespace

void RateLimiter::evict_one_locked(Zone& zone, Instant now) {
    Order* from = nullptr;
    if (!zone.heavy.empty() && lapsed(zone.heavy.back(), now)) from = &zone.heavy;
    else if (!zone.light.empty()) from = &zone.light;
    else if (!zone.heavy.empty()) from = &zone.heavy;
    if (from == nullptr) return;
    zone.index.erase(from->back().key);
    from->pop_back();
}

void RateLimiter::sweep_locked(Instant now) {
    // From the least recently checked end only, and only while keys there
    // have lapsed: each key is dropped once, so the sweep costs what it
    // frees. In a typed zone a lapsed key behind a live one waits for a
    // later sweep or an eviction, and the zone's size bounds it meanwhile;
    // a row zone is ordered by last hit, so none is left behind there.
    for (Zone& zone : zones_) {
        for (Order* order : {&zone.light, &zone.heavy}) {
            while (!order->empty() && lapsed(order->back(), now)) {
                zone.index.erase(order->back().key);
                order->pop_back();
            }
        }
    }
}

bool RateLimiter::check_locked(Zone& zone, const Key& key, std::size_t limit, seconds window, Instant now) {
    if (now >= next_sweep_) {
        sweep_locked(now);
        next_sweep_ = now + sweep_interval;
    }
    auto found = zone.index.find(key);
    if (found == zone.index.end()) {
        if (zone.evicts && zone.index.size() >= max_keys_per_zone_) evict_one_locked(zone, now);
        zone.light.push_front(Entry{key, {}, window, false});
        try {
            found = zone.index.emplace(key, zone.light.begin()).first;
        } catch (...) {
            zone.light.pop_front();
            throw;
        }
    }
    const Order::iterator at = found->second;
    Entry& e = *at;
    e.window = window;
    drop_expired(e.hits, now, window);
    const bool allowed = e.hits.size() < limit;
    if (allowed) e.hits.push_back(now);
    // A row zone never evicts, so its orders serve the sweep alone: a key
    // moves to the front only with a hit, which keeps each order sorted by
    // the last hit (one window per zone) and puts every lapsed key behind
    // the live ones, where the sweep finds it. A refused check leaves the
    // key where it is; it cannot change its order either (refused means
    // the allowance is used, so the key is and stays heavy).
    if (!allowed && !zone.evicts) return false;
    // Moved to the front of its order, which may have changed with this hit
    // or with the hits that left the window.
    const bool heavy = e.hits.size() >= heavy_from(limit);
    Order& to = heavy ? zone.heavy : zone.light;
    to.splice(to.begin(), e.heavy ? zone.heavy : zone.light, at);
    at->heavy = heavy;
    return allowed;
}

bool RateLimiter::check(std::size_t zone, std::string_view prefix, std::string_view value, std::size_t limit,
                        seconds window) {
    try {
        // Digested before the lock: the text may be long, the lock is short.
        const Key key = util::sha256_digest({prefix, value});
        util::MutexLock lock(mutex_);
        return check_locked(zones_[zone], key, limit, window, clock_());
    } catch (...) {
        // Out of memory while recording: the lock is released on the way out
        // and the request is refused rather than let through unlimited.
        return false;
    }
}

bool RateLimiter::rate_limit_check(std::string_view key, std::size_t limit, seconds window) {
    return check(zone_of(key), key, {}, limit, window);
}

bool RateLimiter::two_key_check(std::size_t ip_zone, std::size_t value_zone, std::optional<std::string_view> client_ip,
                                std::string_view value, std::size_t limit, seconds window) {
    // The address key is tried first; when it refuses, the second key is
    // neither consulted nor counted.
    if (client_ip && !check(ip_zone, zone_prefixes[ip_zone], util::address_block(*client_ip), limit, window))
        return false;
    return check(value_zone, zone_prefixes[value_zone], value, limit, window);
}

bool RateLimiter::check_login(std::optional<std::string_view> client_ip, std::string_view username) {
    const std::string name = unicode::to_lower_full(unicode::trim(username));
    return two_key_check(login_ip, login_user, client_ip, name.empty() ? std::string_view("-") : name, 10,
                         seconds(900));
}

bool RateLimiter::check_redeem(std::optional<std::string_view> client_ip, std::string_view code) {
    const std::string c = util::ascii::upper(unicode::trim(code));
    return two_key_check(redeem_ip, redeem_code, client_ip, c.empty() ? std::string_view("-") : c, 90, seconds(900));
}

bool RateLimiter::row_check(std::size_t zone, std::string_view value, std::size_t limit, seconds window) {
    return check(zone, row_zone_prefixes[zone - first_row_zone], value, limit, window);
}

bool RateLimiter::check_login_account(std::string_view user_id) {
    return row_check(login_account, user_id, 10, seconds(900));
}

bool RateLimiter::check_redeem_row(std::string_view code) {
    return row_check(redeem_row, util::ascii::upper(unicode::trim(code)), 90, seconds(900));
}

bool RateLimiter::session_check(std::size_t zone, std::string_view token, std::size_t limit, seconds window) {
    const std::string_view t = unicode::trim(token);
    if (t.empty()) return false;
    return check(zone, zone_prefixes[zone], t, limit, window);
}

bool RateLimiter::check_advise(std::string_view t) { return session_check(advise_session, t, 40, seconds(900)); }
bool RateLimiter::check_matching(std::string_view t) { return session_check(matching_session, t, 40, seconds(900)); }
bool RateLimiter::check_assessment(std::string_view t) {
    return session_check(assessment_session, t, 20, seconds(900));
}
bool RateLimiter::check_progress(std::string_view t) { return session_check(progress_session, t, 20, seconds(900)); }
bool RateLimiter::check_ticket(std::string_view t) { return session_check(ticket_session, t, 30, seconds(60)); }
bool RateLimiter::check_media_upload(std::string_view t) {
    return session_check(media_upload_session, t, 30, seconds(900));
}
bool RateLimiter::check_upload(std::string_view t) { return session_check(upload_session, t, 10, seconds(900)); }
bool RateLimiter::check_download(std::string_view t) { return session_check(download_session, t, 20, seconds(900)); }

} // namespace velmora::auth
