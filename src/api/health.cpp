/*
 * Answers a health request with a status, the database backend's name and the uptime, and adds two
 * live counters when the bearer token passes the staff check. The report is filled as a record
 * first and then written as JSON.
 */
#include "api/health.hpp"

#include "api/health_report.hpp"
#include "api/record_body.hpp"

#include "auth/credentials.hpp"
#include "domain/accounts.hpp"

namespace velmora::api::health {

bool is_staff_request(const AppState& state, const http::Request& req) {
    auto token = auth::bearer_token(req.header("authorization"));
    // Without a token the && ends here, and no account is looked up.
    return token && domain::accounts::is_unblocked_staff(*state.db, *state.auth, *token);
}

HealthReport health_report(const AppState& state, const http::Request& req) {
    HealthReport report;
    report.status = "ok";
    report.backend = std::string(state.db->backend_name());
    // The steady clock ignores changes to the system time; the cast cuts fractions, so 90.7 s give
    // 90.
    report.uptime_secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state.started_at).count());
    if (is_staff_request(state, req)) {
        report.sessions = state.auth->session_count();
        report.presence_players = state.presence->online_count();
    }
    return report;
}

http::Response health(const AppState& state, http::Request& req) { return record_response(health_report(state, req)); }

} // namespace velmora::api::health
