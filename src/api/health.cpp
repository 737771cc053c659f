#include "api/health.hpp"

#include "api/health_report.hpp"
#include "api/record_body.hpp"

#include "auth/credentials.hpp"
#include "db/users.hpp"

namespace velmora::api::health {

bool is_staff_request(const AppState& state, const http::Request& req) {
    auto token = auth::bearer_token(req.header("authorization"));
    if (!token) return false;
    auto session = state.auth->session_lookup(*token);
    if (!session) return false;
    if (session->role != "admin" && session->role != "teacher") return false;
    // A blocked account keeps no staff view, even while its session lives.
    auto blocked = db::user_is_blocked(*state.db, session->user_id);
    return blocked && !*blocked;
}

HealthReport health_report(const AppState& state, const http::Request& req) {
    HealthReport report;
    report.status = "ok";
    report.backend = std::string(state.db->backend_name());
    report.uptime_secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state.started_at).count());
    if (is_staff_request(state, req)) {
        report.sessions = state.auth->session_count();
        report.presence_players = state.presence->online_count();
    }
    return report;
}

http::Response health(const AppState& state, http::Request& req) {
    return record_response(health_report(state, req));
}

} // namespace velmora::api::health
