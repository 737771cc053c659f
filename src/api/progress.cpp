/*
 * Checks a progress payload, digests its JSON text and signs the digest. A request passes body
 * parsing, the session guard and the limiter before sign_progress runs, and the first refusal on
 * that path becomes the answer. The payload checks come before any hashing, so a digest exists
 * only for a payload that passed them all.
 */
#include "api/progress.hpp"

#include "api/admin_auth.hpp"
#include "api/error.hpp"
#include "api/record_body.hpp"
#include "util/unicode.hpp"
#include "util/digest.hpp"

namespace velmora::api::progress {

namespace {

namespace unicode = util::unicode;

constexpr std::string_view kTooMany = "Zu viele Fortschrittsmeldungen. Bitte in ein paar Minuten erneut versuchen.";

// The limits on the id, the export time and a slug are measured with unicode::char_count, not in
// bytes. kMaxEntries bounds each list by itself, so 2000 worlds and 2000 professions pass
// together.
constexpr std::size_t kMaxAnonymousId = 64;
constexpr std::size_t kMaxEntries = 2000;
constexpr std::size_t kMaxExportedAt = 40;
constexpr std::size_t kMaxSlug = 80;

bool slug_start(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Lower-case letters, digits and hyphens, not starting with a hyphen. Looser
// than the catalogue's slugs: a double or trailing hyphen passes, as
// clients may have stored such entries.
bool is_progress_slug(std::string_view s) {
    // The emptiness test must come first, since front() on an empty view is undefined. "a--b-"
    // passes; "-a" and "A1" do not.
    if (s.empty() || !slug_start(s.front())) return false;
    for (char c : s.substr(1))
        if (!slug_start(c) && c != '-') return false;
    return true;
}

[[nodiscard]] std::expected<void, std::string> check_entries(const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
        // Length is tested before the characters, so the refusal below echoes an entry of at most
        // 80 characters.
        if (unicode::char_count(entry) > kMaxSlug) return std::unexpected(std::string("slug too long"));
        if (!is_progress_slug(entry)) return std::unexpected("invalid slug: " + entry);
    }
    return {};
}

[[nodiscard]] std::expected<void, std::string> check_payload(const ProgressPayload& p) {
    if (p.schema_version != 1) return std::unexpected("unsupported schema_version " + std::to_string(p.schema_version));
    // Trimming serves this test alone: spaces around an id count toward its 64 characters and stay
    // in the payload that is digested.
    if (unicode::trim(p.anonymous_id).empty()) return std::unexpected(std::string("anonymous_id is required"));
    if (unicode::char_count(p.anonymous_id) > kMaxAnonymousId)
        return std::unexpected(std::string("anonymous_id too long"));
    if (p.completed_career_worlds.size() > kMaxEntries || p.visited_professions.size() > kMaxEntries)
        return std::unexpected(std::string("too many progress entries"));
    if (p.exported_at && unicode::char_count(*p.exported_at) > kMaxExportedAt)
        return std::unexpected(std::string("exported_at too long"));
    if (auto ok = check_entries(p.completed_career_worlds); !ok) return ok;
    return check_entries(p.visited_professions);
}

} // namespace

std::expected<SignedProgress, std::string> sign_progress(const ProgressPayload& payload,
                                                         const std::optional<std::string>& secret,
                                                         const std::function<util::UtcTime()>& now) {
    if (auto ok = check_payload(payload); !ok) return std::unexpected(std::move(ok.error()));
    SignedProgress out;
    out.payload = payload;
    out.digest = util::sha256_hex(domain::progress::progress_payload_to_json(payload));
    // A missing and an empty secret are treated alike: the export carries its digest, and
    // signature and signed_at keep their defaults.
    if (secret && !secret->empty()) {
        // The signature covers the digest's 64 hex characters, so a verifier
        // needs only the digest text and the secret.
        out.signature = util::hmac_sha256_hex(*secret, out.digest);
        out.signed_at = util::format_rfc3339(now());
    }
    return out;
}

std::expected<SignedProgress, std::string> sign_progress(const ProgressPayload& payload,
                                                         const std::optional<std::string>& secret) {
    // The tick of system_clock differs between standard libraries, hence the cast to nanoseconds.
    return sign_progress(payload, secret, [] {
        return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    });
}

http::Response submit_progress(const AppState& state, http::Request& req) {
    auto body = read_record_body<ProgressPayload>(req);
    if (!body) return std::move(body.error());
    auto session = admin_auth::require_session(state, req);
    if (!session) return session.error().into_response();
    // The limiter is asked before the payload is checked, so a submission refused with 400 below
    // has passed through it too, while an unreadable body never reaches it.
    if (!state.auth->limiter.check_progress(session->first))
        return ApiError::too_many_requests(kTooMany).into_response();
    auto signed_progress = sign_progress(*body, state.progress_hmac_secret);
    if (!signed_progress) return ApiError::bad_request(signed_progress.error()).into_response();
    return record_response(*signed_progress);
}

} // namespace velmora::api::progress
